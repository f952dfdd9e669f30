/*
 * Builds Commands that run zv in a bare environment with a temporary HOME, writes a fake xdg-open
 * that logs each call, and polls for test conditions. run_until joins these: it starts a Spawned
 * process, waits through wait_until, then stops it with SIGTERM and returns its Outcome.
 */
#include "tests/support/zv_harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace zorvane::test {

Command zv_command(std::vector<std::string> args, const std::filesystem::path& home,
                   std::string path) {
  Command command;
  command.argv = {ZV_BINARY};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.clear_env = true;
  command.env = {{"HOME", home.string()}, {"PATH", std::move(path)}};
  return command;
}

void install_fake_opener(const std::filesystem::path& bin, const std::filesystem::path& record) {
  std::filesystem::create_directories(bin);
  const auto script = bin / "xdg-open";
  // The script appends its argument count and first argument to record, whose path is
  // single-quoted into the script text.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << record.string()
                        << "'\n";
  ::chmod(script.c_str(), 0755);
}

ZvHome::ZvHome() {
  std::filesystem::create_directories(bin());
}

void ZvHome::install_fake_opener() const {
  test::install_fake_opener(bin(), opener_record());
}

Command ZvHome::zv(std::vector<std::string> args) const {
  // bin() comes first on PATH so the fake xdg-open is found before any real one.
  Command command =
      zv_command(std::move(args), dir.path() / "home", bin().string() + ":/usr/bin:/bin");
  command.env["CODEX_AGENT_CONFIG"] = config().string();
  command.timeout = std::chrono::seconds(60);
  return command;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // At the deadline done is checked once more, so a condition met during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Outcome run_until(const Command& command, const std::function<bool(Spawned&)>& done,
                  std::chrono::milliseconds timeout) {
  Spawned process(command);
  bool ended_first = false;
  const bool held = wait_until(
      [&] {
        if (done(process)) return true;
        if (!process.has_ended()) return false;
        // What the process did just before it ended may have become visible only now.
        ended_first = !done(process);
        return true;
      },
      timeout);
  if (!held || ended_first) {
    ADD_FAILURE() << (ended_first ? "the process ended first" : "the time limit passed")
                  << "; its standard error:\n"
                  << process.err();
  }
  // The process is stopped whether or not done held, and wait kills it if SIGTERM does not end it
  // within ten seconds.
  process.kill(SIGTERM);
  return process.wait(std::chrono::seconds(10));
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zorvane::test
