#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::opencode {

/// The port the server is started on and reached at when none is configured.
inline constexpr std::uint16_t kDefaultPort = 4096;

/// The settings of the OpenCode adapter. Blank optional texts count as not given.
struct OpenCodeSettings {
  std::string bin = "opencode";           ///< the executable started as "<bin> serve"
  std::optional<std::string> model;       ///< the model of a turn that names none
  std::optional<std::string> agent;       ///< the OpenCode agent named in every message
  std::optional<std::string> attach_url;  ///< a running server to use; then none is started
  std::optional<std::string> host;        ///< the server's host ("127.0.0.1" when not given)
  std::optional<std::uint16_t> port;      ///< the server's port (4096 when not given)
  std::optional<std::string> username;    ///< Basic-auth user ("opencode" when not given)
  std::optional<std::string> password;    ///< Basic-auth password; no authentication without
  std::size_t capacity = kEventCapacity;  ///< the event channel's capacity (at least 16)
  /// The event stream reconnects when the server sends nothing (not even its heartbeat) for
  /// this long.
  std::chrono::milliseconds stream_idle_limit = std::chrono::seconds(30);
  /// The wait before a started server that exited is started again; it doubles with each
  /// start in the last ten minutes.
  std::chrono::milliseconds restart_delay = std::chrono::seconds(1);
};

/// Creates the adapter: starts "<bin> serve --port <port>" and waits for it to answer unless
/// `attach_url` names a server, then follows the server's event stream. A started server
/// without a configured password gets a new random one at each start, so that no other user
/// of the machine can use it; one that exits is started again (see launch_server). Never
/// fails: a server that cannot be started is reported as an "opencode/error" event, and every
/// later request that would reach it fails with the reason.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> spawn_client(
    boost::asio::any_io_executor ex, OpenCodeSettings settings);

}  // namespace zorvane::provider::opencode
