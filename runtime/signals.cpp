/*
 * Sets SIGPIPE to ignored, once per process, even when several threads call at the same time.
 */
#include "runtime/signals.hpp"

#include <csignal>
#include <mutex>

namespace zorvane::runtime {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace zorvane::runtime
