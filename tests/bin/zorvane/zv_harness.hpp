#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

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

/// The lines of a text file (empty when it does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace zorvane::test
