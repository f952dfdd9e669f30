/*
 * Reads a raw wait status into an ExitStatus and describes it: only a normal exit with code 0
 * counts as success.
 */
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "runtime/child_process.hpp"

namespace zorvane::runtime {

bool ExitStatus::success() const {
  return code.has_value() && *code == 0;
}

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (!signal) return "exit status: unknown";
  std::string text = "signal: " + std::to_string(*signal);
  // sigabbrev_np gives the name without SIG, or null for an unknown number, leaving the number
  // alone.
  if (const char* abbrev = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

}  // namespace zorvane::runtime
