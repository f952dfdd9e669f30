#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/event_routing.hpp"
#include "bin/zorvane/relay_link/dispatch.hpp"
#include "bin/zorvane/relay_link/stream.hpp"
#include "runtime/net/websocket.hpp"

namespace zorvane::relay_link {

/// Starts sending a push notification and returns at once; failures are its own business.
using Notifier = std::function<void(event_routing::Notification)>;

/// Everything a relay connection needs; built once per run and shared read-only.
struct SessionInputs {
  config::AgentConfig config;  ///< server, token, agent_id, name and machine_id are used
  DispatchContext context;
  Notifier notifier;
  runtime::net::WebSocketOptions socket_options;
  /// The bound of each connection's outgoing queue, in bytes.
  std::size_t outbox_bytes = runtime::kOutboxBytes;
  /// The pause between the end of a connection (or a failed attempt) and the next attempt.
  std::chrono::milliseconds retry_delay{std::chrono::seconds(3)};
  /// What the session layer keeps for resending, when the context brings none.
  ReplayLimits replay_limits;
};

/// Keeps the agent connected to the relay for the rest of the run: connect, run the
/// connection until it ends, wait, connect again. Returns only when the relay URL cannot
/// be built, with that error.
boost::asio::awaitable<Error> run_connection_cycle(const SessionInputs& inputs);

/// Runs one open connection: a writer that alone sends on the socket (ended by its watchdog
/// when a write makes no progress for the keep-alive interval, or when the outgoing queue
/// passes its bound), a forwarder of provider events and a reader of incoming envelopes.
/// Returns when the first of them ends, after stopping the others and the request tasks.
boost::asio::awaitable<void> handle_connection(runtime::net::WebSocket& socket,
                                               const SessionInputs& inputs);

}  // namespace zorvane::relay_link
