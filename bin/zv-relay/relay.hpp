#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "bin/zv-relay/auth/quota.hpp"
#include "bin/zv-relay/auth/rate_limit.hpp"
#include "bin/zv-relay/auth/site.hpp"
#include "bin/zv-relay/http/static_files.hpp"
#include "bin/zv-relay/routing/router.hpp"
#include "bin/zv-relay/sessions/open_connections.hpp"
#include "bin/zv-relay/storage/store.hpp"
#include "runtime/limits.hpp"

namespace zorvane::zv_relay {

struct RelaySettings {
  /// The base of the links the relay gives out, without a trailing "/".
  std::string public_url;
  std::filesystem::path web_root;
  std::chrono::seconds device_code_lifetime{600};
  /// How long a console session lasts.
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  /// Bound of each connection's queue of frames to send.
  std::size_t max_queue_bytes = runtime::kOutboxBytes;
  bool tls = false;

  // Names and limits against clients that hold resources (see Options).
  /// The address the server listens on and the port it bound.
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::size_t max_connections_per_user = 64;
};

/// Failed attempts allowed per key within kFailureWindow.
inline constexpr int kMaxFailures = 10;
inline constexpr std::chrono::seconds kFailureWindow{600};
/// Seconds an agent waits between polls of a device code.
inline constexpr int kPollInterval = 5;
/// Device codes one address may start within kFailureWindow.
inline constexpr int kDeviceStartsPerAddress = 20;
/// Lifetime of sign-in codes.
inline constexpr std::chrono::seconds kSigninCodeLifetime{3600};

/// What every request handler and connection shares; outlives the server.
struct Relay {
  Relay(storage::Store& s, routing::Router& r, RelaySettings settings)
      : store(s),
        router(r),
        settings(std::move(settings)),
        site(this->settings.public_url, this->settings.listen_host, this->settings.listen_port,
             this->settings.tls),
        user_connections(this->settings.max_connections_per_user),
        static_files(this->settings.web_root) {}

  storage::Store& store;
  routing::Router& router;
  const RelaySettings settings;
  /// Failed sign-ins, device-code polls and approvals, keyed "<what>:<address or user>".
  auth::FailureLimiter failures{kMaxFailures, kFailureWindow};

  /// The host names and origins the relay answers to.
  const auth::SiteNames site;
  /// Device codes started, keyed by address.
  auth::FailureLimiter device_starts{kDeviceStartsPerAddress, kFailureWindow};
  /// WebSocket connections open per user.
  auth::Quota user_connections;
  http::StaticFiles static_files;
  /// Every open WebSocket connection by what it was opened with.
  sessions::OpenConnections connections;
};

}  // namespace zorvane::zv_relay
