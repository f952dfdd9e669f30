#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zorvane::test {

struct FakeOpenCodeOptions {
  /// Arguments of server.js ("--unwrapped", "--heartbeat-ms", ...).
  std::vector<std::string> args;
  /// Changes to its environment (OPENCODE_SERVER_PASSWORD, ...).
  std::map<std::string, std::optional<std::string>> env;
};

/// The fake OpenCode server (tests/fakes/opencode_server/server.js) running for the length
/// of a test, driven through its standard input.
class FakeOpenCode {
 public:
  explicit FakeOpenCode(const FakeOpenCodeOptions& options = {});

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Sends one command (see server.js) and waits until it has been carried out.
  void command(const nlohmann::json& command);
  /// The first request not yet taken that `match` accepts, waiting up to `timeout`; it is
  /// taken, requests passed over stay for later calls.
  std::optional<nlohmann::json> wait_request(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  /// Every request received until now, taken or not, in arrival order.
  std::vector<nlohmann::json> requests();

 private:
  /// Reads reports until `done` accepts one or `timeout` passes; requests are recorded.
  std::optional<nlohmann::json> read_until(const std::function<bool(const nlohmann::json&)>& done,
                                           std::chrono::milliseconds timeout);

  std::unique_ptr<Spawned> process_;
  int port_ = 0;
  std::vector<nlohmann::json> history_;  // every request report
  std::deque<nlohmann::json> untaken_;   // request reports not yet taken by wait_request
};

/// Accepts requests with this method and path.
std::function<bool(const nlohmann::json&)> request_is(std::string method, std::string path);

}  // namespace zorvane::test
