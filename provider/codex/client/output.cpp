/*
 * Connects the app-server child's output to a Backend. Each standard-output line is decoded and
 * either handed to the request waiting for its id or published as an event. The end of standard
 * output publishes a closed event and closes the pending table. Standard-error lines are cleaned,
 * echoed and published, and the exit status is published. output_handlers wires these steps into
 * LineChildHandlers, and each lambda holds the shared Backend so it stays alive while the handlers
 * run.
 */
#include "provider/codex/client/output.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "provider/codex/messages.hpp"
#include "provider/codex/stderr_filter.hpp"
#include "provider/event_builders.hpp"
#include "runtime/console.hpp"

namespace zorvane::provider::codex {

namespace asio = boost::asio;

void route_output_line(Backend& backend, std::string_view line) {
  OutputLine decoded = decode_output_line(line);
  if (decoded.response_id) {
    // take() removes the entry, so a second response with the same id finds nothing and falls
    // through to the orphan path.
    if (auto waiting = backend.pending.take(*decoded.response_id)) {
      waiting->send(std::move(decoded.response));
      return;
    }
    // The response's id has no waiting request, for example because it was withdrawn or the table
    // was cleared, so it is published as an "orphan_response" event instead of being dropped.
    decoded.event = Event::from_json(orphan_response_event(std::move(decoded.response)));
  }
  (void)publish(backend.events, std::move(decoded.event));
}

void end_output(Backend& backend) {
  (void)publish(backend.events, codex_stdout_closed_event());
  backend.pending.close();
}

void report_stderr_line(const EventSender& events, std::string_view line) {
  std::optional<std::string> text = clean_stderr_line(line);
  if (!text) return;
  // clean_stderr_line trims the line's own ending, so the echo adds one back; the published event
  // carries the text without it.
  const std::string shown = *text + "\n";
  runtime::print(stderr, shown);
  (void)publish(events, codex_stderr_event(*text));
}

void report_exit(const EventSender& events, const Result<runtime::ExitStatus>& status) {
  // A failed wait is reported through the same event, with its error message in place of the
  // status description.
  const std::string text = status.ok() ? status->describe() : status.error().message();
  (void)publish(events, codex_exit_event(text));
}

runtime::LineChildHandlers output_handlers(std::shared_ptr<Backend> backend) {
  runtime::LineChildHandlers handlers;
  handlers.stdout_line = [backend](std::string_view line) { route_output_line(*backend, line); };
  handlers.stdout_cut = [backend](runtime::Line line) {
    (void)publish(backend->events, parse_error_event(line.text, runtime::too_long_text(line)));
  };
  // These handlers never suspend, but the handler slots take coroutines.
  handlers.stdout_closed = [backend]() -> asio::awaitable<void> {
    end_output(*backend);
    co_return;
  };
  handlers.stderr_line = [backend](std::string_view line) {
    report_stderr_line(backend->events, line);
  };
  handlers.exited = [backend](Result<runtime::ExitStatus> status) -> asio::awaitable<void> {
    report_exit(backend->events, status);
    co_return;
  };
  return handlers;
}

}  // namespace zorvane::provider::codex
