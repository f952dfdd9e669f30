#pragma once

// Running the real zv from a test: its command line and environment, a temporary home with
// fake programs, and waiting for what it does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

/// `zv` with `args` in an empty environment but for HOME = `home` and PATH = `path`.
Command zv_command(std::vector<std::string> args, const std::filesystem::path& home,
                   std::string path = "/usr/bin:/bin");

/// Writes into `bin` a fake "xdg-open" that appends "<argc> <first argument>" to `record`.
void install_fake_opener(const std::filesystem::path& bin, const std::filesystem::path& record);

/// A home directory, a configuration file path and a directory of fake programs for one
/// run of zv; the environment holds nothing else.
struct ZvHome {
  TempDir dir;

  std::filesystem::path config() const { return dir.path() / "home/.zorvane/config.json"; }
  std::filesystem::path bin() const { return dir.path() / "bin"; }
  /// Where the fake "xdg-open" writes one line per start: "<argc> <first argument>".
  std::filesystem::path opener_record() const { return dir.path() / "opened.txt"; }

  ZvHome();
  /// Puts a fake "xdg-open" into bin().
  void install_fake_opener() const;
  /// `zv` with `args`, HOME and CODEX_AGENT_CONFIG pointing here and PATH = bin():/usr/bin:/bin.
  Command zv(std::vector<std::string> args) const;
};

/// Waits until `done` holds or `timeout` passes; returns the last value of `done`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Starts `command` and waits until `done` holds, failing the test with the process's standard
/// error when the process ends first or `timeout` passes; then stops the process with SIGTERM
/// and returns what it did.
Outcome run_until(const Command& command, const std::function<bool(Spawned&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// The lines of a text file (empty when it does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace zorvane::test
