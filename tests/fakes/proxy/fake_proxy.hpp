#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

struct FakeProxyOptions {
  /// Require these as Basic Proxy-Authorization.
  std::optional<std::string> user, password;
  /// Speak TLS towards the proxy with this certificate chain and key.
  std::optional<std::filesystem::path> tls_cert, tls_key;
};

/// The recording proxy (tests/fakes/proxy/proxy.js) running for the length of a test.
class FakeProxy {
 public:
  explicit FakeProxy(const FakeProxyOptions& options = {});

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" (https with a certificate).
  const std::string& url() const { return url_; }
  /// Every request received so far, in arrival order: "method", "target", "authorization"
  /// (null without one) and "accepted".
  nlohmann::json requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<Spawned> process_;
  int port_ = 0;
  std::string url_;
};

}  // namespace zorvane::test
