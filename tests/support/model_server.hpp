#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "runtime/json.hpp"
#include "tests/support/process.hpp"

namespace zorvane::test {

/// One of the mock model servers in tests/fakes/model_server, running for the length of a
/// test on a loopback port of its own, with the requests it has received.
class MockModelServer {
 public:
  /// Starts `script` (a file name in tests/fakes/model_server) with `env` added; fails the
  /// test when it does not announce its port.
  explicit MockModelServer(const std::string& script,
                           std::map<std::string, std::optional<std::string>> env = {});

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string base_url() const;
  /// The pid of the server process.
  int pid() const { return server_.pid(); }

  /// The next request ({"method", "url", "body"}) that `match` accepts, skipping the others;
  /// nullopt when none arrives within `limit`.
  std::optional<runtime::Json> next_request(
      const std::function<bool(const runtime::Json&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  Spawned server_;
  int port_ = 0;
};

}  // namespace zorvane::test
