/*
 * Handles WebSocket upgrade requests for the relay. relay_socket checks for the upgrade and reads
 * the "role" query value, then hands the request to agent_socket or console_socket. Each of these
 * validates its query values, authenticates the caller and takes a per-user connection slot from
 * relay.user_connections. Each then returns a ServerReply whose session callback later runs the
 * agent or console session on the upgraded socket. Every check runs before the slot is taken, so a
 * request refused with 400, 401, 404 or a storage failure never calls take.
 */
#include "bin/zv-relay/http/endpoints.hpp"
#include "bin/zv-relay/sessions/sessions.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::zv_relay::http {
namespace {

constexpr std::size_t kMaxAgentId = 128;
constexpr std::size_t kMaxName = 256;

using Socket = std::unique_ptr<runtime::net::ServerWebSocket>;

ServerReply too_many_connections() {
  return error_reply(429,
                     "too many connections for this user; close one or raise "
                     "--max-connections-per-user");
}

/// A query value usable as an id or a name: valid UTF-8 of at most `max_bytes` bytes.
bool acceptable(std::string_view value, std::size_t max_bytes) {
  return value.size() <= max_bytes && runtime::is_valid_utf8(value);
}

// Agents authenticate with the "token" query value, not through authenticate. The query values are
// checked before the token, so a malformed request is answered 400 even when it has no token.
ServerReply agent_socket(Relay& relay, const ServerRequest& request) {
  const auto token = request.query_value("token");
  const auto agent_id = request.query_value("agentId");
  const auto name = request.query_value("name").value_or("");
  if (!agent_id || agent_id->empty() || !acceptable(*agent_id, kMaxAgentId) ||
      !acceptable(name, kMaxName)) {
    return error_reply(400, "agentId (1 to 128 bytes) and name (at most 256) are required");
  }
  if (!token) return authentication_required();
  auto credential = relay.store.find_token(*token);
  // find_token returns a nested optional. An empty outer value is a storage failure, and an empty
  // inner value means an unknown token.
  if (!credential) return storage_failure();
  if (!*credential) return authentication_required();
  const storage::User* user = &(*credential)->user;

  // A missing or empty name reaches claim_agent as nullopt, never as an empty string.
  const auto stored_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  auto claim = relay.store.claim_agent(user->id, *agent_id, std::nullopt, stored_name);
  if (!claim) return storage_failure();
  // A claim the store refused is answered with the reply that claim_refusal builds for it.
  if (auto refusal = claim_refusal(*claim)) return std::move(*refusal);
  // A connection that replaces the agent's current one leaves the user's count as it was.
  const bool replacing =
      relay.router.has_subscriber(routing::Route::agent(user->id, std::string(*agent_id)));
  // An empty slot means the user is at the per-user limit, and the reply is 429.
  auto slot = relay.user_connections.take(user->id, replacing);
  if (!slot) return too_many_connections();
  ServerReply reply;
  // An agent's grant carries no expiry (nullopt), unlike a console's grant, which takes the
  // caller's expires_at.
  sessions::Grant grant{user->id, (*credential)->key, std::string(*agent_id), std::nullopt};
  // The relay is captured by reference, so it must outlive the reply's session. The user, agent
  // id, remote address, grant and slot are captured by value and live in the callback.
  reply.session = [&relay, owner = *user, id = std::string(*agent_id),
                   remote = request.remote_address, grant = std::move(grant), slot](Socket socket) {
    return sessions::run_agent_session(relay, owner, id, remote, grant, std::move(socket), slot);
  };
  return reply;
}

// Any credential that authenticate accepts may open a console. When agentId is given, it must name
// one of the caller's own agents, or the reply is 404.
ServerReply console_socket(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  std::optional<std::string> agent_id;
  if (const auto wanted = request.query_value("agentId")) {
    if (!acceptable(*wanted, kMaxAgentId)) return error_reply(400, "invalid agentId");
    auto agent = relay.store.find_agent(caller->user.id, *wanted);
    if (!agent) return storage_failure();
    if (!*agent) return error_reply(404, "unknown agent");
    agent_id = std::string(*wanted);
  }
  // Unlike an agent's connection, a console connection never counts as a replacement, so each one
  // takes its own slot.
  auto slot = relay.user_connections.take(caller->user.id);
  if (!slot) return too_many_connections();
  ServerReply reply;
  sessions::Grant grant{caller->user.id, caller->key, agent_id, caller->expires_at};
  reply.session = [&relay, user = caller->user, agent_id, grant = std::move(grant),
                   slot](Socket socket) {
    return sessions::run_console_session(relay, user, agent_id, grant, std::move(socket), slot);
  };
  return reply;
}

}  // namespace

ServerReply relay_socket(Relay& relay, const ServerRequest& request) {
  // A plain HTTP request is answered 426, before the role is read.
  if (!request.websocket) return error_reply(426, "WebSocket upgrade required");
  const auto role = request.query_value("role");
  // A missing role compares unequal to both literals and falls through to the 400 reply.
  if (role == "agent") return agent_socket(relay, request);
  if (role == "console") return console_socket(relay, request);
  return error_reply(400, "role must be \"agent\" or \"console\"");
}

}  // namespace zorvane::zv_relay::http
