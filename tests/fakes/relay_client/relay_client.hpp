#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/fakes/reports/report_stream.hpp"
#include "tests/support/process.hpp"

namespace zorvane::test {

/// The test client of zv-relay (tests/fakes/relay_client/client.js) for the length of a test:
/// any number of named WebSocket connections and plain HTTP requests to one relay.
class RelayClient {
 public:
  using Headers = std::map<std::string, std::string>;

  /// `base` is the relay's http(s) URL; `ca` a PEM file to trust for https.
  explicit RelayClient(std::string base, std::optional<std::filesystem::path> ca = {});

  struct HttpReply {
    int status = 0;
    nlohmann::json headers;
    /// The JSON body, or the text when it is not JSON.
    nlohmann::json body;
  };
  /// One request, waited for; `json` (unless null) is sent as an application/json body.
  HttpReply http(const std::string& method, const std::string& path, const Headers& headers = {},
                 const nlohmann::json& json = nullptr);

  /// Opens connection `conn` to `path` and returns the "open" or "refused" report.
  nlohmann::json connect(const std::string& conn, const std::string& path,
                         const Headers& headers = {}, const std::optional<std::string>& key = {},
                         bool quiet = false);
  /// Sends one command to a connection (see client.js).
  void command(nlohmann::json command);
  /// Seals `value` with the connection's key and sends it.
  void send(const std::string& conn, const nlohmann::json& value, const nlohmann::json& routing,
            const std::string& event = "rpc");

  /// The next report of `conn` that `match` accepts.
  std::optional<nlohmann::json> wait(const std::string& conn,
                                     const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15));
  /// The next relay message of `conn` of `type`.
  std::optional<nlohmann::json> relay_message(
      const std::string& conn, const std::string& type,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  /// The next envelope of `conn` that opened and that `match` accepts.
  std::optional<nlohmann::json> opened(
      const std::string& conn, const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  /// Signs in with a one-time code; the session cookie ("zv_session=...") to send as Cookie.
  std::string sign_in(const std::string& code);

 private:
  std::unique_ptr<Spawned> process_;
  std::unique_ptr<ReportStream> reports_;
  int next_id_ = 1;
};

}  // namespace zorvane::test
