/*
 * Runs three background coroutines over the app-server child that share one Shared state.
 * reader_loop sends each decoded standard-output response to its waiting request, or publishes it
 * as an event. At the end of output it publishes "codex_stdout_closed" and closes the pending
 * table. stderr_loop echoes and publishes cleaned standard-error lines. wait_loop holds the
 * child's lock while it waits for exit, then publishes "codex_exit".
 */
#include "provider/codex/tasks.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "provider/codex/client/messages.hpp"
#include "provider/codex/stderr_filter.hpp"
#include "provider/events.hpp"

namespace zorvane::provider::codex {

boost::asio::awaitable<void> reader_loop(runtime::LineReader<boost::asio::readable_pipe> out,
                                         std::shared_ptr<Shared> shared) {
  for (;;) {
    auto line = co_await out.next_line();
    // A read error and the end of output both end the loop, so either one leads to the closed
    // event and to close().
    if (!line.ok() || !line->has_value()) break;
    OutputLine decoded = decode_output_line(**line);
    if (decoded.response_id) {
      // take() removes the entry, so a duplicate response id falls through and is published as an
      // orphan.
      if (auto waiting = shared->pending.take(*decoded.response_id)) {
        waiting->send(std::move(decoded.value));
        continue;
      }
      decoded.value = orphan_response_event(std::move(decoded.value));
    }
    (void)publish(shared->events, std::move(decoded.value));
  }
  (void)publish(shared->events, codex_stdout_closed_event());
  shared->pending.close();
}

boost::asio::awaitable<void> stderr_loop(runtime::LineReader<boost::asio::readable_pipe> err,
                                         std::shared_ptr<Shared> shared) {
  for (;;) {
    auto line = co_await err.next_line();
    // A read error or end of standard error just stops reporting; nothing is published.
    if (!line.ok() || !line->has_value()) co_return;
    std::optional<std::string> text = clean_stderr_line(**line);
    if (!text) continue;
    const std::string shown = *text + "\n";
    // The echo adds back the line feed that trimming removed; the event carries the bare text.
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    (void)publish(shared->events, codex_stderr_event(*text));
  }
}

boost::asio::awaitable<void> wait_loop(std::shared_ptr<ChildSlot> child,
                                       std::shared_ptr<Shared> shared) {
  runtime::AsyncLock held = co_await child->lock.lock();
  Result<runtime::ExitStatus> status = co_await child->process->wait();
  // A failed wait still publishes "codex_exit", with the error message in place of the status.
  const std::string text = status.ok() ? status->describe() : status.error().message();
  (void)publish(shared->events, codex_exit_event(text));
}

}  // namespace zorvane::provider::codex
