/*
 * Starts the fake OpenCode server under node, takes the port from its first output line and
 * afterwards treats each output line as a JSON report. read_until is the only reader: every
 * "request" report goes into both history_ and untaken_, so requests read while waiting for
 * something else are kept. wait_request looks in untaken_ before reading more, and command writes
 * one line then reads until the server reports "done".
 */
#include "tests/fakes/opencode_server/fake_opencode.hpp"

#include <stdexcept>

namespace zorvane::test {

FakeOpenCode::FakeOpenCode(const FakeOpenCodeOptions& options) {
  Command command;
  command.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/fakes/opencode_server/server.js"};
  command.argv.insert(command.argv.end(), options.args.begin(), options.args.end());
  command.env = options.env;
  process_ = std::make_unique<Spawned>(command);
  // The first line must arrive within 20 seconds; at() throws if it has no "port".
  const auto line = process_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("fake OpenCode server did not start: " + process_->err());
  port_ = nlohmann::json::parse(*line).at("port").get<int>();
}

void FakeOpenCode::command(const nlohmann::json& command) {
  if (!process_->write_stdin(command.dump() + "\n")) {
    throw std::runtime_error("fake OpenCode server is gone");
  }
  const auto done =
      read_until([&](const nlohmann::json& r) { return r.value("type", "") == "done"; },
                 std::chrono::seconds(15));
  if (!done) throw std::runtime_error("fake OpenCode server did not carry out " + command.dump());
}

std::optional<nlohmann::json> FakeOpenCode::wait_request(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  // Buffered requests are searched first, oldest first.
  for (auto it = untaken_.begin(); it != untaken_.end(); ++it) {
    if (match(*it)) {
      auto found = std::move(*it);
      untaken_.erase(it);
      return found;
    }
  }
  auto found = read_until(
      [&](const nlohmann::json& r) { return r.value("type", "") == "request" && match(r); },
      timeout);
  // read_until has just pushed the matching report to the back of untaken_, so pop_back takes
  // exactly that one.
  if (found) untaken_.pop_back();
  return found;
}

std::vector<nlohmann::json> FakeOpenCode::requests() {
  // The noop round trip reads every report written before its "done", bringing history_ up to
  // date.
  command({{"cmd", "noop"}});
  return history_;
}

std::optional<nlohmann::json> FakeOpenCode::read_until(
    const std::function<bool(const nlohmann::json&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass, so all reads together stay within timeout.
    if (left.count() <= 0) return std::nullopt;
    const auto line = process_->read_line(left);
    if (!line) return std::nullopt;
    auto report = nlohmann::json::parse(*line);
    if (report.value("type", "") == "request") {
      history_.push_back(report);
      untaken_.push_back(report);
    }
    if (done(report)) return report;
  }
}

std::function<bool(const nlohmann::json&)> request_is(std::string method, std::string path) {
  return [method = std::move(method), path = std::move(path)](const nlohmann::json& r) {
    return r.value("method", "") == method && r.value("path", "") == path;
  };
}

}  // namespace zorvane::test
