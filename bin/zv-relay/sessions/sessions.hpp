#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "bin/zv-relay/relay.hpp"
#include "bin/zv-relay/storage/store.hpp"
#include "runtime/json.hpp"
#include "runtime/net/server_websocket.hpp"

namespace zorvane::zv_relay::sessions {

/// Serves an accepted agent connection until it ends: takes the agent's route (replacing an
/// older connection of the same agent), tells the owner's consoles it is online, forwards each
/// envelope it sends by the envelope's routing scope, and tells the consoles when it is gone.
/// The agent must already be recorded for `owner`; `slot`, the connection's place in the
/// owner's count, is given back when the session ends.
boost::asio::awaitable<void> run_agent_session(
    Relay& relay, storage::User owner, std::string agent_id, std::string remote, Grant grant,
    std::unique_ptr<runtime::net::ServerWebSocket> socket, std::shared_ptr<void> slot);

/// Serves an accepted console connection until it ends: greets it with the user's agents and
/// pending notifications, delivers the user's relay messages and envelopes (and those of the
/// attached agent), and forwards its envelopes to the attached agent. `agent_id`, when set,
/// names an agent of `user`; `slot` is given back when the session ends.
///
/// Both sessions hold their connection in relay.connections under `grant` while they run, so
/// that ending what it was opened with ends it.
boost::asio::awaitable<void> run_console_session(
    Relay& relay, storage::User user, std::optional<std::string> agent_id, Grant grant,
    std::unique_ptr<runtime::net::ServerWebSocket> socket, std::shared_ptr<void> slot);

/// Every second: closes the connections whose session expired and, when another process (an
/// admin command) changed the store, those whose credential, agent or user it removed.
boost::asio::awaitable<void> watch_grants(Relay& relay);

/// The user's agents, each with its online state, as JSON; an empty array when the store fails.
runtime::Json agents_json(Relay& relay, std::int64_t user_id);

}  // namespace zorvane::zv_relay::sessions
