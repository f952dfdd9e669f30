#pragma once

namespace zorvane::runtime {

/// Sets SIGPIPE to ignored for the whole process (once), so writing to a pipe whose reader
/// died gives EPIPE instead of killing the process. Children get the default action back.
void ignore_sigpipe();

}  // namespace zorvane::runtime
