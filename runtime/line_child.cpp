#include "runtime/line_child.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <csignal>
#include <utility>

namespace zorvane::runtime {
namespace asio = boost::asio;

namespace {

using LineHandler = std::function<asio::awaitable<void>(std::string)>;

/// Hands every line to `on_line` until the stream ends, then calls `on_end`.
asio::awaitable<void> watch_lines(LineReader<asio::readable_pipe> reader, LineHandler on_line,
                                  std::function<asio::awaitable<void>()> on_end) {
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line.ok() || !line->has_value()) break;
    if (on_line) co_await on_line(std::move(**line));
  }
  if (on_end) co_await on_end();
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildProcess> process,
                                 std::function<asio::awaitable<void>(Result<ExitStatus>)> on_exit) {
  Result<ExitStatus> status = co_await process->wait();
  if (on_exit) co_await on_exit(std::move(status));
}

}  // namespace

LineChild::LineChild(std::shared_ptr<ChildProcess> process, asio::writable_pipe in)
    : process_(std::move(process)), writer_(std::move(in)) {}

Result<std::unique_ptr<LineChild>> LineChild::start(asio::any_io_executor ex, ProcessSpec command,
                                                    LineChildHandlers handlers) {
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::Pipe;
  auto started = ChildProcess::spawn(ex, command);
  if (!started.ok()) return std::move(started).error();
  std::shared_ptr<ChildProcess> process = std::move(*started);

  auto in = process->take_stdin();
  auto out = process->take_stdout();
  auto err = process->take_stderr();
  const char* missing = !in    ? "missing stdin"
                        : !out ? "missing stdout"
                        : !err ? "missing stderr"
                               : nullptr;
  if (missing != nullptr) {
    (void)process->signal_group(SIGKILL);
    return Error(missing);
  }

  asio::co_spawn(ex,
                 watch_lines(LineReader(std::move(*out)), std::move(handlers.stdout_line),
                             std::move(handlers.stdout_closed)),
                 asio::detached);
  asio::co_spawn(ex, watch_lines(LineReader(std::move(*err)), std::move(handlers.stderr_line), {}),
                 asio::detached);
  asio::co_spawn(ex, watch_exit(process, std::move(handlers.exited)), asio::detached);
  return std::unique_ptr<LineChild>(new LineChild(std::move(process), std::move(*in)));
}

asio::awaitable<Result<void>> LineChild::write_line(std::string_view line) {
  co_return co_await writer_.write_line(line);
}

int LineChild::pid() const {
  return process_->pid();
}

Result<void> LineChild::signal_group(int signal) {
  return process_->signal_group(signal);
}

Result<void> LineChild::kill() {
  return signal_group(SIGKILL);
}

}  // namespace zorvane::runtime
