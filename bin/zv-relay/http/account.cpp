// What a signed-in user holds, seen and ended from the console: console sessions, access
// tokens and agents. Only a console session may do this (a leaked token cannot lock its user
// out), and whatever ends closes the connections made with it at once.
#include "bin/zv-relay/http/endpoints.hpp"
#include "bin/zv-relay/sessions/sessions.hpp"
#include "bin/zv-relay/views.hpp"

namespace zorvane::zv_relay::http {
namespace {

/// The caller of an account endpoint: a console session is required.
std::optional<Caller> session_caller(Relay& relay, const ServerRequest& request,
                                     ServerReply& refusal) {
  // Both refusals go out through `refusal`: a missing or unknown credential gets 401, and an
  // access token gets 403 with the caller dropped. Callers therefore test only the optional.
  auto caller = authenticate(relay, request);
  if (!caller) {
    refusal = authentication_required();
  } else if (!caller->session) {
    refusal = error_reply(403, "a console session is required");
    caller.reset();
  }
  return caller;
}

// Closes the open connections made with each credential key that a revoke call returned.
void close_all(Relay& relay, const std::vector<std::string>& keys) {
  for (const auto& key : keys) relay.connections.close_credential(key);
}

}  // namespace

ServerReply account(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto caller = session_caller(relay, request, refusal);
  if (!caller) return refusal;
  // Both lists are read before replying; if either read fails, the reply is 503 with no partial
  // list.
  auto sessions = relay.store.sessions_of(caller->user.id);
  auto tokens = relay.store.tokens_of(caller->user.id);
  if (!sessions || !tokens) return storage_failure();
  Json session_list = Json::array();
  // The second argument marks the grant that is the caller's own session; tokens never carry it.
  for (const auto& s : *sessions) session_list.push_back(views::grant(s, s.id == caller->id));
  Json token_list = Json::array();
  for (const auto& t : *tokens) token_list.push_back(views::grant(t, false));
  return json_reply(200, Json{{"user", views::user(caller->user)},
                              {"sessions", std::move(session_list)},
                              {"tokens", std::move(token_list)}});
}

ServerReply sessions_revoke(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto caller = session_caller(relay, request, refusal);
  if (!caller) return refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const auto id = fields.optional_text("id", 64);
  const auto others_member = body->find("others");
  // "others" counts only when present and equal to JSON true; any other value is treated as
  // absent.
  const bool others = others_member != body->end() && *others_member == true;
  if (fields.problem()) return error_reply(400, *fields.problem());
  // Exactly one selector is required: giving both an id and "others": true, or neither, yields
  // 400.
  if (id.has_value() == others) {
    return error_reply(400, "give either \"id\" or \"others\": true");
  }
  std::vector<std::string> ended;
  if (id) {
    // Revoking by id may name the caller's own session. An empty result means nothing was revoked,
    // hence 404.
    auto revoked = relay.store.revoke_sessions(caller->user.id, *id);
    if (!revoked) return storage_failure();
    if (revoked->empty()) return error_reply(404, "unknown session");
    ended = std::move(*revoked);
  } else {
    // Every session except the current one is revoked one at a time and their keys gathered; with
    // no other sessions, "ended" is 0.
    auto all = relay.store.sessions_of(caller->user.id);
    if (!all) return storage_failure();
    for (const auto& s : *all) {
      if (s.id == caller->id) continue;
      auto revoked = relay.store.revoke_sessions(caller->user.id, s.id);
      if (!revoked) return storage_failure();
      ended.insert(ended.end(), revoked->begin(), revoked->end());
    }
  }
  // Connections close only after all revocations are recorded; "ended" counts the returned keys.
  close_all(relay, ended);
  return json_reply(200, Json{{"ended", ended.size()}});
}

ServerReply tokens_revoke(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto caller = session_caller(relay, request, refusal);
  if (!caller) return refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string id = fields.text("id", 64);
  if (fields.problem()) return error_reply(400, *fields.problem());
  // Revocation is requested for the caller's user only; an empty result gives 404.
  auto revoked = relay.store.revoke_tokens(caller->user.id, id);
  if (!revoked) return storage_failure();
  if (revoked->empty()) return error_reply(404, "unknown token");
  close_all(relay, *revoked);
  return json_reply(200, Json::object());
}

ServerReply agents_remove(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto caller = session_caller(relay, request, refusal);
  if (!caller) return refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string agent_id = fields.text("agentId", 128);
  if (fields.problem()) return error_reply(400, *fields.problem());
  // The store answers nullopt on failure (503) and false when nothing was removed (404); only on
  // true are the agent's connections closed.
  auto removed = relay.store.remove_agent(caller->user.id, agent_id);
  if (!removed) return storage_failure();
  if (!*removed) return error_reply(404, "unknown agent");
  relay.connections.close_agent(caller->user.id, agent_id);
  return json_reply(200, Json::object());
}

}  // namespace zorvane::zv_relay::http
