#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/child_process.hpp"
#include "runtime/lines.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime {

/// What a LineChild reports. Each handler is optional; a stream without one is still drained.
/// Each watcher calls or awaits its handler before it reads on, so one stream's lines arrive
/// in order and one at a time; the three watchers run concurrently with one another. The line
/// handlers are plain calls, made on the watcher's executor between reads: they must not
/// block, and the view they get is valid only during the call.
struct LineChildHandlers {
  /// Each non-blank standard-output line (see LineReader), without its line ending.
  std::function<void(std::string_view line)> stdout_line;
  /// Each standard-output line longer than the limit, cut (see Line); without this handler
  /// its head goes to stdout_line.
  std::function<void(Line line)> stdout_cut;
  /// Once, after the last standard-output line: at end of file, on a read error, or when
  /// the watcher died (an exception, out of memory included, which it reports on stderr).
  std::function<boost::asio::awaitable<void>()> stdout_closed;
  /// Each non-blank standard-error line, without its line ending (the head of one that is
  /// longer than the limit).
  std::function<void(std::string_view line)> stderr_line;
  /// Once, when the child has been reaped: how it ended, or why waiting failed (or why the
  /// watcher died).
  std::function<boost::asio::awaitable<void>(Result<ExitStatus> status)> exited;
};

/// A child process spoken to in lines: its standard input takes whole lines from any number
/// of writers, and three watchers started with it report its standard output, its standard
/// error and its exit through the handlers. The watchers own what they need and run until
/// their stream ends or the child has exited and been reaped, also after the LineChild is
/// gone. Lines are at most kMaxLine bytes: the rest of a longer line is dropped as it
/// arrives. Destroying the LineChild closes the child's standard input.
class LineChild {
 public:
  /// Starts `command` with all three standard streams piped (whatever it asks for) and the
  /// watchers on `ex`. Fails with the start error or "missing stdin|stdout|stderr". Like any
  /// child, it ends with the thread that started it (see ChildProcess).
  static Result<std::unique_ptr<LineChild>> start(boost::asio::any_io_executor ex,
                                                  ProcessCommand command,
                                                  LineChildHandlers handlers);

  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  /// Writes `line` and a line feed; lines of concurrent writers never interleave. Only the
  /// writers wait for one another: signalling and the watchers never need the writer's lock.
  /// A write error (EPIPE once the child stopped reading, for example) comes back as an Error.
  boost::asio::awaitable<Result<void>> write_line(std::string_view line);

  /// The child's pid, which is also the id of its process group.
  int pid() const;
  /// Sends `signal` to the child's process group (see ChildProcess::signal_group).
  Result<void> signal_group(int signal);
  /// Sends SIGKILL to the child's process group.
  Result<void> kill();

 private:
  LineChild(std::shared_ptr<ChildProcess> process, boost::asio::writable_pipe in);
  std::shared_ptr<ChildProcess> process_;  // shared with the exit watcher
  LineWriter<boost::asio::writable_pipe> writer_;
};

}  // namespace zorvane::runtime
