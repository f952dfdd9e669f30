#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::runtime {

enum class Stdio { Inherit, Pipe, Null };

struct ProcessCommand {
  std::string program;                                   // looked up on PATH when it has no '/'
  std::vector<std::string> args;                         // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::vector<std::string> withhold;  // inherited names left out for this child (env still sets)
  std::optional<std::filesystem::path> cwd;  // inherited when empty
  Stdio stdin_mode = Stdio::Pipe, stdout_mode = Stdio::Pipe, stderr_mode = Stdio::Pipe;
};

struct ExitStatus {
  std::optional<int> code;    // set for a normal exit
  std::optional<int> signal;  // set when killed by a signal
  bool core_dumped = false;

  /// True for exit code 0.
  bool success() const;
  /// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" appended when a core was
  /// dumped.
  std::string describe() const;
  /// Decodes a status word as returned by waitpid().
  static ExitStatus from_wait_status(int status);

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// A started child process. Every child runs in a process group of its own (its id is the
/// child's pid), receives SIGTERM when the thread that started it ends, and so at the latest
/// when the agent ends (Linux's parent-death signal), and gets the inherited environment
/// without the names given to withhold_from_children. Its pipes are handed out once; wait() may be
/// awaited from any thread of the executor and reaps the child exactly once.
///
/// Because the parent-death signal follows the starting thread, not the process, start
/// children only from threads that live as long as the children should: the agent's
/// io_context threads and the blocking pool live as long as the agent.
class ChildProcess {
 public:
  /// Starts the program with an argument vector (never a shell). Errors carry the OS message;
  /// a program, argument or environment entry holding a NUL byte or longer than one argument
  /// may be (MAX_ARG_STRLEN) is refused before anything starts, never passed cut short.
  static Result<std::unique_ptr<ChildProcess>> spawn(boost::asio::any_io_executor ex,
                                                     const ProcessCommand& command);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// A child not yet reaped is left running and reaped later in the background.
  ~ChildProcess();

  std::optional<boost::asio::writable_pipe>
  take_stdin();  // nullopt when not piped or already taken
  std::optional<boost::asio::readable_pipe> take_stdout();
  std::optional<boost::asio::readable_pipe> take_stderr();
  /// The child's pid, which is also the id of its process group.
  int pid() const;
  /// Sends SIGKILL; succeeds also when the child has already exited.
  Result<void> kill();
  /// Sends `signal`; succeeds also when the child has already exited.
  Result<void> send_signal(int signal);
  /// Sends `signal` to the child's whole process group: the child and whatever it started
  /// that stayed in the group. Once the child has been reaped nothing is sent (the group id
  /// may by then name another group), so signal a group before its wait() completes.
  Result<void> signal_group(int signal);
  /// Waits asynchronously for the exit and reaps the child; later calls give the same status.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  /// Waits asynchronously until the child has exited, without reaping it: until wait() reaps
  /// it, its pid and process group stay reserved, so signal_group() still reaches whatever
  /// is left of the group.
  boost::asio::awaitable<Result<void>> exited();

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

/// Runs to completion with standard input empty, capturing stdout and stderr concurrently.
boost::asio::awaitable<Result<Captured>> run_captured(ProcessCommand command);

}  // namespace zorvane::runtime
