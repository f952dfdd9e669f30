/*
 * Runs one console's WebSocket. It subscribes the console to its user's route and, when the
 * console is attached, to that agent's console route, then greets it with the user's agents and
 * pending notifications. It forwards each envelope to the attached agent, and answers refused
 * frames with fixed error replies.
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
using runtime::Json;

namespace {

routing::Frame shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

/// The replies to a console's frame that was not delivered; made once, shared by every console.
struct Refusals {
  routing::Frame invalid_frame =
      shared(views::error_message("invalid_frame", "consoles send envelopes as text frames only"));
  routing::Frame not_attached =
      shared(views::error_message("not_attached", "this console is not attached to an agent"));
  routing::Frame agent_offline =
      shared(views::error_message("agent_offline", "the agent is not connected"));
};

// The local static builds the three replies once, on first use, and every console shares them.
const Refusals& refusals() {
  static const Refusals instance;
  return instance;
}

// A failed store lookup gives an empty array, so the greeting is still sent.
Json pending_json(Relay& relay, std::int64_t user_id) {
  Json out = Json::array();
  if (auto pending = relay.store.pending_notifications(user_id)) {
    for (const auto& n : *pending) out.push_back(views::notification(n));
  }
  return out;
}

}  // namespace

Json agents_json(Relay& relay, std::int64_t user_id) {
  Json out = Json::array();
  if (auto agents = relay.store.agents_of(user_id)) {
    for (const auto& a : *agents) {
      // Online means this router has a subscriber on the agent's exclusive route at the moment of
      // the call.
      const bool online = relay.router.has_subscriber(Route::agent(user_id, a.agent_id));
      out.push_back(views::agent(a, online));
    }
  }
  return out;
}

asio::awaitable<void> run_console_session(
    Relay& relay, storage::User user, std::optional<std::string> agent_id, Grant grant,
    std::unique_ptr<runtime::net::ServerWebSocket> socket,
    std::shared_ptr<void> /*slot: held by this frame until the session ends*/) {
  auto connection = std::make_shared<Connection>(std::move(socket), relay.settings.max_queue_bytes);
  const auto held = hold(relay, std::move(grant), connection);
  const Route user_consoles = Route::user_consoles(user.id);
  // Both routes exist only when the console was opened for an agent.
  const std::optional<Route> agent_consoles =
      agent_id ? std::optional(Route::agent_consoles(user.id, *agent_id)) : std::nullopt;
  const std::optional<Route> agent =
      agent_id ? std::optional(Route::agent(user.id, *agent_id)) : std::nullopt;

  // Subscribed before the greeting is made, and the greeting queued first: whatever changes
  // after the greeting's snapshot arrives after it.
  relay.router.subscribe(user_consoles, connection);
  if (agent_consoles) relay.router.subscribe(*agent_consoles, connection);
  connection->deliver_first(shared(views::hello_message(user, agent_id, agents_json(relay, user.id),
                                                        pending_json(relay, user.id))));

  Connection::FrameHandler on_frame = [&](runtime::net::WebSocketFrame& frame) {
    const Refusals& refuse = refusals();
    // Checks run in order: frame shape, then attachment, then delivery. A publish count of 0 means
    // no agent subscriber or one that is closing.
    if (frame.kind != runtime::net::WebSocketFrame::Kind::Text || !is_envelope(frame.data)) {
      connection->deliver(refuse.invalid_frame);
    } else if (!agent) {
      connection->deliver(refuse.not_attached);
    } else if (relay.router.publish(*agent, shared(std::move(frame.data))) == 0) {
      connection->deliver(refuse.agent_offline);
    }
  };
  const Ending ending = co_await connection->run(std::move(on_frame));
  relay.connections.remove(held);
  // Only TooSlow is logged; consoles ending any other way leave no log line.
  if (ending == Ending::TooSlow) {
    log_line("console of user " + log_value(user.name) + " dropped: it read too slowly");
  }

  relay.router.unsubscribe(user_consoles, *connection);
  if (agent_consoles) relay.router.unsubscribe(*agent_consoles, *connection);
}

}  // namespace zorvane::zv_relay::sessions
