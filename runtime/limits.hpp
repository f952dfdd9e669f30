#pragma once

#include <cstddef>

namespace zorvane::runtime {

/// The most bytes of frames one connection holds for sending, unless configured otherwise:
/// the default bound of every Outbox, on both sides of a relay connection.
inline constexpr std::size_t kOutboxBytes = 64 * 1024 * 1024;

}  // namespace zorvane::runtime
