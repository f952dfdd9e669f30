/*
 * Implements the zv test harness: ZvHome gives each run of zv a private temporary home,
 * configuration path and fake-program directory, and builds the command that runs the binary with
 * only those in its environment. Construct a ZvHome, optionally install the fake opener, then run
 * the Command from zv(). wait_until and read_lines let a test poll for side effects, such as lines
 * written by the fake opener, and read them back.
 */
#include "tests/bin/zorvane/zv_harness.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace zorvane::test {

// bin() is created up front so it exists when zv() puts it first on PATH, whether or not any fake
// program is installed.
ZvHome::ZvHome() {
  std::filesystem::create_directories(bin());
}

// The script appends "<argument count> <first argument>" to opener_record() on each start. It must
// be executable, hence chmod 0755, because zv finds it through PATH, where bin() comes before the
// system directories.
void ZvHome::install_fake_opener() const {
  const auto script = dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" +
                                                    opener_record().string() + "'\n");
  ::chmod(script.c_str(), 0755);
}

// clear_env drops the test's own environment, so zv sees only HOME, CODEX_AGENT_CONFIG and PATH.
// With bin() first on PATH, fakes placed there take precedence over programs of the same name in
// /usr/bin and /bin. Each run is limited to 60 seconds.
Command ZvHome::zv(std::vector<std::string> args) const {
  Command command;
  command.argv = {ZV_BINARY};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.clear_env = true;
  command.env = {{"HOME", (dir.path() / "home").string()},
                 {"CODEX_AGENT_CONFIG", config().string()},
                 {"PATH", bin().string() + ":/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  return command;
}

// Polls `done` every 20 ms. At the deadline `done` is evaluated once more, so a condition that
// became true during the last sleep is still reported true. A zero timeout checks it at most twice
// without sleeping.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A missing or unreadable file leaves the stream failed, so the loop never runs and the result is
// empty. getline strips the newline from each line.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zorvane::test
