/*
 * Runs the node fake relay server for the length of one test and talks to it through its process.
 * The constructor writes the reply script into a temporary directory, spawns the server and blocks
 * until its first stdout line, a JSON ready message with the port and url. After that, the
 * requests the server records are read back from requests.jsonl in that directory. Commands go in
 * on stdin, and later stdout lines are handed out by the ReportStream.
 */
#include "tests/fakes/relay/fake_relay.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvane::test {

FakeRelay::FakeRelay(const FakeRelayOptions& options) {
  const auto script = dir_.write("script.json", options.script.dump());
  Command command;
  command.argv = {"node",     std::string(ZV_SOURCE_DIR) + "/tests/fakes/relay/server.js",
                  "--script", script.string(),
                  "--record", (dir_.path() / "requests.jsonl").string()};
  // The key is read with value(), so a certificate given without a key throws
  // std::bad_optional_access before anything is spawned.
  if (options.tls_cert) {
    command.argv.insert(command.argv.end(), {"--tls-cert", options.tls_cert->string(), "--tls-key",
                                             options.tls_key.value().string()});
  }
  process_ = std::make_unique<Spawned>(command);
  reports_ = std::make_unique<ReportStream>(*process_);
  // The ready line is read straight from the process rather than through reports_, so it never
  // becomes a pending report; 20 seconds without a line ends construction with the server's
  // stderr.
  const auto line = process_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("fake relay did not start: " + process_->err());
  const auto ready = nlohmann::json::parse(*line);
  port_ = ready.at("port").get<int>();
  url_ = ready.at("url").get<std::string>();
}

nlohmann::json FakeRelay::requests() const {
  auto out = nlohmann::json::array();
  std::ifstream in(dir_.path() / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

nlohmann::json FakeRelay::requests_to(std::string_view path) const {
  auto out = nlohmann::json::array();
  for (auto& r : requests()) {
    if (r.at("path") == path) out.push_back(r);
  }
  return out;
}

void FakeRelay::command(const nlohmann::json& command) {
  if (!process_->write_stdin(command.dump() + "\n")) throw std::runtime_error("fake relay is gone");
}

std::optional<nlohmann::json> FakeRelay::wait_report(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  return reports_->wait(match, timeout);
}

}  // namespace zorvane::test
