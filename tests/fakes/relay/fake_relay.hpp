#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fakes/reports/report_stream.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

struct FakeRelayOptions {
  /// The reply script (see server.js): path -> list of replies.
  nlohmann::json script = nlohmann::json::object();
  /// Serve https with this certificate chain and key.
  std::optional<std::filesystem::path> tls_cert, tls_key;
};

/// The fake relay server (tests/fakes/relay/server.js) running for the length of a test.
class FakeRelay {
 public:
  explicit FakeRelay(const FakeRelayOptions& options = {});

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" (https with a certificate).
  const std::string& url() const { return url_; }
  /// Every request received so far, in arrival order (see server.js for the fields).
  nlohmann::json requests() const;
  /// The requests received for `path`.
  nlohmann::json requests_to(std::string_view path) const;

  /// Sends one command to the WebSocket side at "/api/relay" (see ws_relay.js).
  void command(const nlohmann::json& command);
  /// The first report of the WebSocket side (see ws_relay.js) that `match` accepts, waiting
  /// up to `timeout`; it is consumed, reports passed over stay for later calls.
  std::optional<nlohmann::json> wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  std::unique_ptr<Spawned> process_;
  std::unique_ptr<ReportStream> reports_;
  int port_ = 0;
  std::string url_;
};

}  // namespace zorvane::test
