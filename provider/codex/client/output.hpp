#pragma once

#include <memory>
#include <string_view>

#include "provider/codex/client/pending.hpp"
#include "provider/provider.hpp"
#include "runtime/child_process.hpp"
#include "runtime/line_child.hpp"

namespace zorvane::provider::codex {

/// Where the app-server's output goes: the requests waiting for their responses and the
/// subscribers of the client's events. Shared by the client and the output handlers.
struct Backend {
  explicit Backend(EventSender sender) : events(std::move(sender)) {}
  const EventSender events;
  PendingRequests pending;
};

/// Routes one standard-output line: a response to the request waiting for it, anything else
/// (an unmatched response included) as an event.
void route_output_line(Backend& backend, std::string_view line);

/// The end of standard output: publishes "codex_stdout_closed", then fails every waiting
/// request and every later one, since nothing can answer them any more.
void end_output(Backend& backend);

/// Shows on the agent's standard error and publishes a standard-error line of the app-server
/// that is worth reporting (see clean_stderr_line); drops any other.
void report_stderr_line(const EventSender& events, std::string_view line);

/// Publishes "codex_exit" with how the app-server ended, or why waiting for it failed.
void report_exit(const EventSender& events, const Result<runtime::ExitStatus>& status);

/// The handlers that feed the app-server's output and exit into `backend`; a line longer
/// than the limit becomes a "parse_error" event with the line's head as "raw".
runtime::LineChildHandlers output_handlers(std::shared_ptr<Backend> backend);

}  // namespace zorvane::provider::codex
