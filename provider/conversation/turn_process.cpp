// A turn's process is watched by two branches that run together on the turn's strand: the
// readers (one per output stream) and the supervisor, which waits for the exit or for an
// interrupt and then, once it knows the status, gives the readers a bounded time before it
// gives up on them. Whichever branch ends first cancels the other: readers that reach the end
// of their pipes before the exit leave the supervisor to be run again on its own, which is
// safe because it keeps no state beyond the interrupt value and the child itself.

#include "provider/conversation/turn_process.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "runtime/child_process.hpp"
#include "runtime/lines.hpp"

namespace zorvane::provider::conversation {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::ChildProcess;

namespace {

/// Hands every line of `reader` to `sink` until the end of the stream, a read error or
/// cancellation; the pipe closes with the reader.
asio::awaitable<void> pump(runtime::LineReader<asio::readable_pipe> reader, std::string_view stream,
                           const TurnLineSink& sink) {
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line.ok() || !line->has_value()) co_return;
    sink(stream, std::move(**line));
  }
}

/// Runs `readers`, keeping the exception that ended them in `failure`: the race with the
/// supervisor would otherwise drop it and let the turn end as if its output had ended.
asio::awaitable<void> keep_failure(asio::awaitable<void> readers, std::exception_ptr& failure) {
  try {
    co_await std::move(readers);
  } catch (...) {
    failure = std::current_exception();
  }
}

/// Writes `prompt` to the process's standard input and closes it. A process that ends or
/// closes its input without reading it all makes the write fail, which is no failure of the
/// turn: its status tells.
asio::awaitable<void> feed(std::optional<asio::writable_pipe> input, const std::string& prompt) {
  if (!input) co_return;
  (void)co_await asio::async_write(*input, asio::buffer(prompt),
                                   asio::as_tuple(asio::use_awaitable));
}

/// Why `command`'s prompt cannot be handed over whole, or nullopt when it can.
std::optional<std::string> prompt_fault(const TurnCommand& command) {
  if (!command.prompt) return std::nullopt;
  if (command.prompt->find('\0') != std::string::npos) return "the prompt holds a NUL byte";
  if (command.prompt->size() > command.prompt_limit) {
    return "the prompt is " + std::to_string(command.prompt->size()) +
           " bytes long, more than the " + std::to_string(command.prompt_limit) +
           " the program reads";
  }
  return std::nullopt;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

/// SIGKILLs the group once `grace` has passed.
asio::awaitable<void> kill_after(ChildProcess& child, std::chrono::milliseconds grace) {
  co_await sleep_for(grace);
  (void)child.signal_group(SIGKILL);
}

/// Ends the child's whole group: SIGTERM, then SIGKILL when the child has not exited within
/// `grace`, and SIGKILL again once it has, for what is left of the group; the child stays
/// unreaped, so the group id cannot have been reused.
asio::awaitable<void> stop_group(ChildProcess& child, std::chrono::milliseconds grace) {
  (void)child.signal_group(SIGTERM);
  auto exited = child.exited();
  auto killer = kill_after(child, grace);
  co_await (std::move(exited) || std::move(killer));
  (void)child.signal_group(SIGKILL);
}

std::string exit_text(const Result<runtime::ExitStatus>& status) {
  return status.ok() ? status->describe() : status.error().message();
}

/// Waits for the exit, or for an interrupt and then the end of the group; reaps the child
/// and gives the turn's status.
asio::awaitable<std::string> supervise(ChildProcess& child, InterruptReceiver& interrupt,
                                       std::chrono::milliseconds grace) {
  for (;;) {
    if (interrupt.borrow()) {
      co_await stop_group(child, grace);
      (void)co_await child.wait();
      co_return std::string(kInterrupted);
    }
    auto exit = child.wait();
    auto changed = interrupt.changed();
    auto first = co_await (std::move(exit) || std::move(changed));
    if (first.index() == 0) co_return exit_text(std::get<0>(first));
    // A closed watch asks for nothing any more: only the exit is left to wait for.
    if (!std::get<1>(first)) co_return exit_text(co_await child.wait());
  }
}

/// supervise(), then the time the readers get after the exit. A status seen after this
/// branch was cancelled is the cancellation's, not the child's, and is not kept.
asio::awaitable<void> supervise_then_linger(ChildProcess& child, InterruptReceiver& interrupt,
                                            TurnTimings timings,
                                            std::optional<std::string>& status) {
  std::string seen = co_await supervise(child, interrupt, timings.grace);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  status = std::move(seen);
  co_await sleep_for(timings.readers);
}

}  // namespace

asio::awaitable<Result<std::string>> run_turn_process(TurnCommand command,
                                                      InterruptReceiver& interrupt,
                                                      TurnLineSink sink, TurnTimings timings) {
  if (interrupt.borrow()) co_return std::string(kInterrupted);
  if (auto fault = prompt_fault(command)) co_return Error(std::move(*fault));
  runtime::ProcessCommand process;
  process.program = std::move(command.program);
  process.args = std::move(command.args);
  process.env = std::move(command.env);
  process.withhold = kWithheldFromTurns;
  process.stdin_mode = command.prompt ? runtime::Stdio::Pipe : runtime::Stdio::Null;
  process.stdout_mode = process.stderr_mode = runtime::Stdio::Pipe;
  auto started = ChildProcess::spawn(co_await asio::this_coro::executor, process);
  if (!started.ok()) co_return std::move(started).error();
  const std::unique_ptr<ChildProcess> child = std::move(*started);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const std::string prompt = command.prompt.value_or("");

  std::optional<std::string> status;
  std::exception_ptr failure;
  auto readers = keep_failure(pump(runtime::LineReader(std::move(*out)), "stdout", sink) &&
                                  pump(runtime::LineReader(std::move(*err)), "stderr", sink) &&
                                  feed(std::move(in), prompt),
                              failure);
  auto watcher = supervise_then_linger(*child, interrupt, timings, status);
  co_await (std::move(readers) || std::move(watcher));
  if (failure) {
    // The process is ended and reaped before the failure goes on to end the turn.
    co_await stop_group(*child, timings.grace);
    (void)co_await child->wait();
    std::rethrow_exception(failure);
  }
  if (!status) status = co_await supervise(*child, interrupt, timings.grace);
  co_return std::move(*status);
}

}  // namespace zorvane::provider::conversation
