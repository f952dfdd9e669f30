#pragma once

namespace zorvane::runtime {

/// Hands the allocator's free memory back to the operating system; call after a rare large
/// value has been freed, so that one large reply does not stay in the process for its life.
void release_free_memory();

}  // namespace zorvane::runtime
