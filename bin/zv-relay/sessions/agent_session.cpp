/*
 * Runs one agent's WebSocket for its whole life. It records the connection's grant, takes the
 * agent's exclusive route and tells the owner's consoles that the agent is online. It then
 * forwards each text frame to the owner's consoles or to the consoles attached to this agent, by
 * the envelope's scope. When the connection ends, it drops the grant record and, if this
 * connection still held the route, touches the agent's record and announces the agent offline.
 */
#include "bin/zv-relay/log.hpp"
#include "bin/zv-relay/sessions/connection.hpp"
#include "bin/zv-relay/sessions/forwarding.hpp"
#include "bin/zv-relay/sessions/grants.hpp"
#include "bin/zv-relay/sessions/sessions.hpp"
#include "bin/zv-relay/views.hpp"

namespace zorvane::zv_relay::sessions {
namespace asio = boost::asio;
using routing::Route;

namespace {

/// Tells the owner's consoles that the agent came or went.
void announce(Relay& relay, std::int64_t owner_id, const std::string& agent_id, bool online) {
  auto record = relay.store.find_agent(owner_id, agent_id);
  // A failed lookup and a missing agent both send nothing.
  if (!record || !*record) return;
  relay.router.publish(
      Route::user_consoles(owner_id),
      std::make_shared<const std::string>(views::presence_message(**record, online)));
}

// Closed adds nothing to the log line; the other endings say why the agent left.
std::string_view describe(Ending ending) {
  switch (ending) {
    case Ending::Replaced:
      return " (replaced by a newer connection)";
    case Ending::TooSlow:
      return " (dropped: it read too slowly)";
    case Ending::Revoked:
      return " (its token, agent or user was removed)";
    case Ending::Closed:
      break;
  }
  return "";
}

}  // namespace

asio::awaitable<void> run_agent_session(
    Relay& relay, storage::User owner, std::string agent_id, std::string remote, Grant grant,
    std::unique_ptr<runtime::net::ServerWebSocket> socket,
    std::shared_ptr<void> /*slot: held by this frame until the session ends*/) {
  log_line("agent connected: " + log_value(agent_id) + " of user " + log_value(owner.name) +
           " from " + log_value(remote, 64));
  auto connection = std::make_shared<Connection>(std::move(socket), relay.settings.max_queue_bytes);
  const Route own = Route::agent(owner.id, agent_id);
  const Route user_consoles = Route::user_consoles(owner.id);
  const Route agent_consoles = Route::agent_consoles(owner.id, agent_id);
  // The grant is recorded before subscribing; if it is already invalid, hold starts closing the
  // connection, and run then ends soon.
  const auto held = hold(relay, std::move(grant), connection);
  relay.router.subscribe(own, connection);
  announce(relay, owner.id, agent_id, true);

  // Non-text frames are dropped; text is moved into one shared frame, so all receiving consoles
  // share a single copy.
  Connection::FrameHandler on_frame = [&](runtime::net::WebSocketFrame& frame) {
    if (frame.kind != runtime::net::WebSocketFrame::Kind::Text) return;
    switch (destination_of(frame.data)) {
      case Destination::UserConsoles:
        relay.router.publish(user_consoles,
                             std::make_shared<const std::string>(std::move(frame.data)));
        break;
      case Destination::AgentConsoles:
        relay.router.publish(agent_consoles,
                             std::make_shared<const std::string>(std::move(frame.data)));
        break;
      case Destination::Nowhere:
        break;
    }
  };
  const Ending ending = co_await connection->run(std::move(on_frame));
  // Removing the grant record first keeps grant checks from closing a connection that has already
  // ended.
  relay.connections.remove(held);

  // A replaced connection no longer holds the route; the newer one speaks for the agent.
  if (relay.router.unsubscribe(own, *connection)) {
    (void)relay.store.touch_agent(agent_id);
    announce(relay, owner.id, agent_id, false);
  }
  log_line("agent disconnected: " + log_value(agent_id) + std::string(describe(ending)));
}

}  // namespace zorvane::zv_relay::sessions
