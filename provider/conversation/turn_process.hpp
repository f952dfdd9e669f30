#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/watch.hpp"

namespace zorvane::provider::conversation {

/// The program one turn runs: its arguments, the environment set for this turn alone, and the
/// prompt it reads on standard input.
struct TurnCommand {
  TurnCommand() = default;
  TurnCommand(std::string program, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {})
      : program(std::move(program)), args(std::move(args)), env(std::move(env)) {}

  std::string program;  ///< looked up on PATH when it has no '/'
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  /// Written to the process's standard input, which is then closed; without one standard
  /// input is the null device. Unlike an argument, no other user can read it in /proc.
  std::optional<std::string> prompt;
  /// The most of a prompt the program reads; a longer one is refused, never passed cut short.
  std::size_t prompt_limit = std::numeric_limits<std::size_t>::max();
};

/// The interrupt of a running turn: true once asked for. The turn table keeps the sender,
/// the turn task the receiver, made together so that no request can fall before the watch.
using InterruptSender = runtime::WatchSender<bool>;
using InterruptReceiver = runtime::WatchReceiver<bool>;

/// The status of a turn ended by an interrupt.
inline constexpr std::string_view kInterrupted = "interrupted";

/// Inherited variables no turn's process sees unless its own command sets them: the
/// permission bridge's token belongs to one turn only.
inline const std::vector<std::string> kWithheldFromTurns = {"ZV_MCP_TOKEN"};

/// How long the runner waits for the end of a process.
struct TurnTimings {
  /// From SIGTERM to SIGKILL when a turn is interrupted.
  std::chrono::milliseconds grace{500};
  /// From the exit until the output pipes are closed whether or not they reached their end.
  std::chrono::milliseconds readers{2000};
};

/// Receives each non-blank output line of a turn's process with its stream ("stdout" or
/// "stderr"); the lines of one stream arrive in order.
using TurnLineSink = std::function<void(std::string_view stream, std::string line)>;

/// Runs `command` as the process of one turn and waits for its end. The process leads a
/// process group of its own, reads `command.prompt` (or nothing) on its standard input and
/// gets the agent's environment without the agent's secrets and kWithheldFromTurns (but with
/// `command.env`). Both output streams go line by line to `sink` (a line longer than a read
/// arrives whole, one longer than runtime::kMaxLine as its head only); once the process has exited
/// the readers get `timings.readers` to reach the end of their pipes, which are then closed, so
/// that a descendant holding them cannot hold the turn. An interrupt sends SIGTERM to the group and
/// SIGKILL to whatever is left of it after `timings.grace`; an interrupt asked for before the call
/// starts nothing. The process is always reaped.
///
/// Completes with the turn's status: the exit text ("exit status: 0", "signal: 9 (SIGKILL)"),
/// the error of a failed wait, or "interrupted"; or with an Error when the process could not
/// be started (a NUL byte or an over-long argument included: it is never passed cut short, nor
/// is a prompt that holds a NUL byte or is longer than `command.prompt_limit`).
/// An exception thrown by `sink` ends the process (as an interrupt does) and is rethrown.
/// Run it on a strand: its readers and watchers share the coroutine's executor.
boost::asio::awaitable<Result<std::string>> run_turn_process(TurnCommand command,
                                                             InterruptReceiver& interrupt,
                                                             TurnLineSink sink,
                                                             TurnTimings timings = {});

}  // namespace zorvane::provider::conversation
