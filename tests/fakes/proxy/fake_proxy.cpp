/*
 * Runs the recording proxy script under node, which appends each request it sees as a JSON line to
 * a file in a temporary directory owned by this object. The constructor waits for the ready line
 * giving port and URL; requests() rereads that file from the start on each call.
 */
#include "tests/fakes/proxy/fake_proxy.hpp"

#include <fstream>
#include <stdexcept>

namespace zorvane::test {

FakeProxy::FakeProxy(const FakeProxyOptions& options) {
  Command command;
  command.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/fakes/proxy/proxy.js", "--record",
                  (dir_.path() / "requests.jsonl").string()};
  if (options.user) command.argv.insert(command.argv.end(), {"--user", *options.user});
  if (options.password) command.argv.insert(command.argv.end(), {"--password", *options.password});
  if (options.tls_cert) {
    command.argv.insert(command.argv.end(), {"--tls-cert", options.tls_cert->string(), "--tls-key",
                                             options.tls_key.value().string()});
  }
  process_ = std::make_unique<Spawned>(command);
  const auto line = process_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("fake proxy did not start: " + process_->err());
  const auto ready = nlohmann::json::parse(*line);
  port_ = ready.at("port").get<int>();
  url_ = ready.at("url").get<std::string>();
}

nlohmann::json FakeProxy::requests() const {
  auto out = nlohmann::json::array();
  std::ifstream in(dir_.path() / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Blank lines, such as a trailing one, are skipped.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace zorvane::test
