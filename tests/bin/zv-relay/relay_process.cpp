/*
 * Runs the real relay binary as a child process for one test, on a loopback port and a data
 * directory inside a temporary directory, and drives it from outside. The constructor calls start,
 * which waits until the error output announces the listening address and then records both the URL
 * and the concrete port. restart stops the process and calls start again, which reuses that port.
 * The admin helpers run the same binary once per command against the shared data directory, and
 * code_of_link cuts the sign-in code out of a printed link.
 */
#include "tests/bin/zv-relay/relay_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

namespace zorvane::test {

using namespace std::chrono_literals;

RelayProcess::RelayProcess(std::vector<std::string> extra_args)
    : data_dir_(dir_.path() / "data"), extra_args_(std::move(extra_args)) {
  start();
}

RelayProcess::~RelayProcess() = default;

void RelayProcess::start() {
  Command command;
  command.argv = {ZV_RELAY_BINARY, "--listen", listen_, "--data-dir", data_dir_.string()};
  command.argv.insert(command.argv.end(), extra_args_.begin(), extra_args_.end());
  command.env["USER"] = "owner";
  process_ = std::make_unique<Spawned>(command);

  static const std::regex kListening(R"(listening on (https?://127\.0\.0\.1:(\d+)))");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::smatch found;
  std::string err;
  for (;;) {
    // err() returns the whole log so far, so each poll searches it all again; the loop polls every
    // 10 ms and throws with the log after 20 s.
    err = process_->err();
    if (std::regex_search(err, found, kListening)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("zv-relay did not start: " + err);
    }
    std::this_thread::sleep_for(10ms);
  }
  // found holds positions inside err, which is why err is declared outside the loop and left
  // unchanged until the groups are copied.
  url_ = found[1];
  listen_ = "127.0.0.1:" + std::string(found[2]);
  // The first start (always on a new data directory) prints a heading and the link on the
  // next line, a moment after it logs that it listens.
  if (first_link_.empty() && process_->read_line(10s)) {
    // This line is the one after the heading. It keeps the text from the first "http" onward and
    // drops any prefix printed on that line.
    if (auto link = process_->read_line(2s)) first_link_ = link->substr(link->find("http"));
  }
}

std::string RelayProcess::log() {
  return process_->err();
}

std::string RelayProcess::admin(std::vector<std::string> args) {
  Command command;
  command.argv = {ZV_RELAY_BINARY};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // The subcommand words come first and --data-dir after them.
  command.argv.insert(command.argv.end(), {"--data-dir", data_dir_.string()});
  command.env["USER"] = "owner";
  const auto outcome = run(command);
  // EXPECT rather than ASSERT, so a failing command marks the test failed but its output is still
  // returned.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  std::string out = outcome.out;
  // Only one trailing line feed is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string RelayProcess::token(const std::optional<std::string>& user) {
  std::vector<std::string> args = {"token", "new"};
  if (user) args.insert(args.end(), {"--user", *user});
  return admin(args);
}

std::string RelayProcess::signin_code(const std::optional<std::string>& user) {
  std::vector<std::string> args = {"signin-link"};
  if (user) args.insert(args.end(), {"--user", *user});
  return code_of_link(admin(args));
}

std::string RelayProcess::add_user(const std::string& name) {
  return code_of_link(admin({"user", "add", name}));
}

void RelayProcess::restart() {
  process_->kill(SIGTERM);
  // Waits up to 10 s. A clean shutdown on SIGTERM must exit with 0 before the server is started
  // again on the stored port.
  const auto outcome = process_->wait(10s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  start();
}

Outcome RelayProcess::run_another_server() {
  Command command;
  // Uses port 0 rather than listen_, so the second server does not bind the running server's port.
  // run blocks until the process ends or the 10 s timeout passes.
  command.argv = {ZV_RELAY_BINARY, "--listen", "127.0.0.1:0", "--data-dir", data_dir_.string()};
  command.env["USER"] = "owner";
  command.timeout = 10s;
  return run(command);
}

std::string code_of_link(const std::string& link) {
  const auto at = link.find("code=");
  if (at == std::string::npos) throw std::runtime_error("not a sign-in link: " + link);
  // Returns everything after the first "code=". For example, ".../signin?code=abc" gives "abc",
  // and any later query text would be kept too.
  return link.substr(at + 5);
}

}  // namespace zorvane::test
