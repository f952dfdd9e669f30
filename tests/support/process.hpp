#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::test {

/// A program to run from a test: argv[0] is looked up on PATH when it has no slash.
struct Command {
  std::vector<std::string> argv;
  /// Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  /// Start from an empty environment instead of the test's own (sanitizer options excepted).
  bool clear_env = false;
  std::filesystem::path cwd;
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  /// Standard error goes to a pipe that is not read until Spawned::release_stderr(), as a
  /// paused terminal or a stuck log reader would hold it.
  bool hold_stderr = false;
};

struct Outcome {
  int exit_code = -1;  ///< -1 when the process did not exit normally.
  int signal = 0;      ///< The terminating signal, 0 when it exited normally.
  bool timed_out = false;
  std::string out, err;
};

/// Runs the command to its end (killing it at the timeout) and captures its output.
Outcome run(const Command& command);

/// A process running in the background for the length of a test; killed and reaped
/// when the object goes away. Standard input stays open until close_stdin().
class Spawned {
 public:
  explicit Spawned(const Command& command);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  /// The next line of standard output (without its line feed), or nullopt at end or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// Everything written to standard error so far (nothing while it is held).
  std::string err();
  /// Starts reading standard error held by Command::hold_stderr.
  void release_stderr();
  bool write_stdin(const std::string& data);
  void close_stdin();
  void kill(int signal);
  /// True once the process has ended; it is left for wait() to reap.
  bool has_ended() const;
  /// Waits for the exit, collecting the remaining output; kills the process at the timeout.
  Outcome wait(std::chrono::milliseconds timeout);

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int held_err_ = -1;  ///< standard error while it is held, else -1
  std::string out_buf_, err_buf_;
  std::optional<Outcome> finished_;
};

}  // namespace zorvane::test
