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

void route_output_line(OutputTargets& targets, std::string_view line) {
  OutputLine decoded = decode_output_line(line);
  if (decoded.response_id) {
    if (auto waiting = targets.pending.take(*decoded.response_id)) {
      waiting->send(std::move(decoded.response));
      return;
    }
    decoded.event = Event::from_json(orphan_response_event(std::move(decoded.response)));
  }
  (void)publish(targets.events, std::move(decoded.event));
}

void end_output(OutputTargets& targets) {
  (void)publish(targets.events, codex_stdout_closed_event());
  targets.pending.close();
}

void report_stderr_line(const EventSender& events, std::string_view line) {
  std::optional<std::string> text = clean_stderr_line(line);
  if (!text) return;
  const std::string shown = *text + "\n";
  runtime::print(stderr, shown);
  (void)publish(events, codex_stderr_event(*text));
}

void report_exit(const EventSender& events, const Result<runtime::ExitStatus>& status) {
  const std::string text = status.ok() ? status->describe() : status.error().message();
  (void)publish(events, codex_exit_event(text));
}

runtime::LineChildHandlers output_handlers(std::shared_ptr<OutputTargets> targets) {
  runtime::LineChildHandlers handlers;
  handlers.stdout_line = [targets](std::string_view line) { route_output_line(*targets, line); };
  handlers.stdout_cut = [targets](runtime::Line line) {
    (void)publish(targets->events, parse_error_event(line.text, runtime::too_long_text(line)));
  };
  handlers.stdout_closed = [targets]() -> asio::awaitable<void> {
    end_output(*targets);
    co_return;
  };
  handlers.stderr_line = [targets](std::string_view line) {
    report_stderr_line(targets->events, line);
  };
  handlers.exited = [targets](Result<runtime::ExitStatus> status) -> asio::awaitable<void> {
    report_exit(targets->events, status);
    co_return;
  };
  return handlers;
}

}  // namespace zorvane::provider::codex
