#include "runtime/line_child.hpp"

#include <fcntl.h>

#include <boost/asio/readable_pipe.hpp>
#include <csignal>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace zorvane::runtime {
namespace asio = boost::asio;

namespace {

constexpr int kOutputPipeSize = 1 << 20;

using LineHandler = std::function<void(std::string_view)>;
using CutHandler = std::function<void(Line)>;

/// Hands every line to `on_line` (a cut one to `on_cut` when given) until the stream ends.
/// The lines of each read are handed on straight from the reader's buffer.
asio::awaitable<void> read_lines(LineReader<asio::readable_pipe> reader, LineHandler on_line,
                                 CutHandler on_cut) {
  for (;;) {
    while (const std::optional<LineView> line = reader.take()) {
      if (line->cut != 0 && on_cut) {
        on_cut(Line{std::string(line->text), line->cut});
      } else if (on_line) {
        on_line(line->text);
      }
    }
    if (reader.at_end() || !(co_await reader.fill()).ok()) co_return;
  }
}

/// Starts the watcher of one output stream; `on_end` follows its end, whatever ended it.
void watch_lines(const asio::any_io_executor& ex, std::string name,
                 LineReader<asio::readable_pipe> reader, LineHandler on_line, CutHandler on_cut,
                 std::function<asio::awaitable<void>()> on_end) {
  TaskEnd end;
  if (on_end) end = [on_end = std::move(on_end)](std::exception_ptr) { return on_end(); };
  spawn_task(ex, std::move(name),
             read_lines(std::move(reader), std::move(on_line), std::move(on_cut)), std::move(end));
}

using ExitHandler = std::function<asio::awaitable<void>(Result<ExitStatus>)>;

/// Starts the exit watcher; `on_exit` hears the status, or why the watcher died.
void watch_exit(const asio::any_io_executor& ex, std::string name,
                std::shared_ptr<ChildProcess> process, ExitHandler on_exit) {
  auto status = std::make_shared<std::optional<Result<ExitStatus>>>();
  auto wait =
      [](std::shared_ptr<ChildProcess> process,
         std::shared_ptr<std::optional<Result<ExitStatus>>> status) -> asio::awaitable<void> {
    status->emplace(co_await process->wait());
  };
  TaskEnd report;
  if (on_exit) {
    report = [status, on_exit = std::move(on_exit)](std::exception_ptr failure) {
      Result<ExitStatus> seen =
          *status ? std::move(**status) : Result<ExitStatus>(Error(failure_text(failure)));
      return on_exit(std::move(seen));
    };
  }
  spawn_task(ex, std::move(name), wait(std::move(process), status), std::move(report));
}

}  // namespace

LineChild::LineChild(std::shared_ptr<ChildProcess> process, asio::writable_pipe in)
    : process_(std::move(process)), writer_(std::move(in)) {}

Result<std::unique_ptr<LineChild>> LineChild::start(asio::any_io_executor ex,
                                                    ProcessCommand command,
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

  // A long-lived child's output may come in floods (a model streaming deltas): a pipe of 1 MiB
  // rather than 64 KiB lets it write on while this side is busy, and lets each read take more
  // lines, so that both sides are woken far less often. The size is a wish: a system that
  // allows less keeps the default.
  (void)::fcntl(out->native_handle(), F_SETPIPE_SZ, kOutputPipeSize);
  const std::string& program = command.program;
  watch_lines(ex, "the reader of the standard output of " + program, LineReader(std::move(*out)),
              std::move(handlers.stdout_line), std::move(handlers.stdout_cut),
              std::move(handlers.stdout_closed));
  watch_lines(ex, "the reader of the standard error of " + program, LineReader(std::move(*err)),
              std::move(handlers.stderr_line), {}, {});
  watch_exit(ex, "the exit watcher of " + program, process, std::move(handlers.exited));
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
