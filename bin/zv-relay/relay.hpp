#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "bin/zv-relay/auth/rate_limit.hpp"
#include "bin/zv-relay/routing/router.hpp"
#include "bin/zv-relay/sessions/open_connections.hpp"
#include "bin/zv-relay/storage/store.hpp"

namespace zorvane::zv_relay {

struct RelaySettings {
  /// The base of the links the relay gives out, without a trailing "/".
  std::string public_url;
  /// The origin of public_url, which browsers' requests must come from.
  std::string own_origin;
  std::filesystem::path web_root;
  std::chrono::seconds device_code_lifetime{600};
  /// How long a console session lasts.
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  /// Bound of each connection's queue of frames to send.
  std::size_t max_queue_bytes = 64 * 1024 * 1024;
  bool tls = false;
};

/// Failed attempts allowed per key within kFailureWindow.
inline constexpr int kMaxFailures = 10;
inline constexpr std::chrono::seconds kFailureWindow{600};
/// Seconds an agent waits between polls of a device code.
inline constexpr int kPollInterval = 5;
/// Lifetime of sign-in codes.
inline constexpr std::chrono::seconds kSigninCodeLifetime{3600};

/// What every request handler and connection shares; outlives the server.
struct Relay {
  Relay(storage::Store& s, routing::Router& r, RelaySettings settings)
      : store(s), router(r), settings(std::move(settings)) {}

  storage::Store& store;
  routing::Router& router;
  const RelaySettings settings;
  /// Failed sign-ins, device-code polls and approvals, keyed "<what>:<address or user>".
  auth::FailureLimiter failures{kMaxFailures, kFailureWindow};
  /// Every open WebSocket connection by what it was opened with.
  sessions::OpenConnections connections;
};

}  // namespace zorvane::zv_relay
