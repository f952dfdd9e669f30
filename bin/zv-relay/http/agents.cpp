/*
 * HTTP endpoints used by agents and by the console for agents and their notifications. Agent
 * registration and notification emission require an access token. Listing agents, setting an
 * agent's provider, and listing or acknowledging notifications accept either credential. Each
 * handler authenticates, reads a JSON object body through Fields, refuses the first field problem
 * with 400, then calls the store, mapping a failed store call to 503. An emitted notification is
 * stored first, then published to the user's console connections through the router.
 */
#include <algorithm>

#include "bin/zv-relay/http/endpoints.hpp"
#include "bin/zv-relay/sessions/sessions.hpp"
#include "bin/zv-relay/views.hpp"

namespace zorvane::zv_relay::http {
namespace {

constexpr std::size_t kMaxAgentId = 128;
constexpr std::size_t kMaxText = 256;

bool is_provider_name(std::string_view name) {
  // Example: "local-llm_2" passes; "Local" (upper case), "" and anything over 32 bytes fail.
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

/// The caller of an endpoint that only agents use: an access token is required.
std::optional<Caller> token_caller(Relay& relay, const ServerRequest& request) {
  // A console session is refused exactly like a missing credential, so the caller answers 401
  // rather than 403.
  auto caller = authenticate(relay, request);
  if (!caller || caller->session) return std::nullopt;
  return caller;
}

}  // namespace

ServerReply agent_register(Relay& relay, const ServerRequest& request) {
  const auto caller = token_caller(relay, request);
  if (!caller) return authentication_required();
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  // "pairingKey" and "server" are not read: the relay never keeps the pairing key.
  const std::string agent_id = fields.text("agentId", kMaxAgentId);
  // "machineId" and "name" must be present strings but may be empty; only "agentId" must be
  // non-empty.
  const std::string machine_id = fields.text("machineId", kMaxText);
  const std::string name = fields.text("name", kMaxText);
  if (fields.problem()) return error_reply(400, *fields.problem());
  if (agent_id.empty()) return error_reply(400, "\"agentId\" must not be empty");

  // The store decides the claim; any outcome other than Claimed is turned into a 403 by
  // claim_refusal.
  auto claim = relay.store.claim_agent(caller->user.id, agent_id, machine_id, name);
  if (!claim) return storage_failure();
  if (auto refusal = claim_refusal(*claim)) return std::move(*refusal);
  return json_reply(200, Json{{"agentId", agent_id}});
}

ServerReply agents_list(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  return json_reply(200, Json{{"agents", sessions::agents_json(relay, caller->user.id)}});
}

ServerReply agent_provider(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string agent_id = fields.text("agentId", kMaxAgentId);
  // fields.text accepts an empty string, which is_provider_name then refuses. So an absent
  // provider reports "missing", while an empty one gets the character rule.
  const std::string provider = fields.text("provider", 32);
  if (fields.problem()) return error_reply(400, *fields.problem());
  if (!is_provider_name(provider)) {
    return error_reply(400, "\"provider\" must be 1 to 32 of a-z, 0-9, '.', '_' and '-'");
  }
  // nullopt means a store failure, and false means the store updated nothing, answered 404.
  auto updated = relay.store.set_provider(caller->user.id, agent_id, provider);
  if (!updated) return storage_failure();
  if (!*updated) return error_reply(404, "unknown agent");
  return json_reply(200, Json::object());
}

ServerReply notification_emit(Relay& relay, const ServerRequest& request) {
  const auto caller = token_caller(relay, request);
  if (!caller) return authentication_required();
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string kind = fields.text("kind", 64);
  // Both ids are optional, and a null value counts as absent.
  const auto thread_id = fields.optional_text("threadId", kMaxText);
  const auto turn_id = fields.optional_text("turnId", kMaxText);
  if (fields.problem()) return error_reply(400, *fields.problem());
  if (kind.empty()) return error_reply(400, "\"kind\" must not be empty");

  // Storing first gives the record the id that both the published message and the reply carry.
  auto record = relay.store.add_notification(caller->user.id, kind, thread_id, turn_id);
  if (!record) return storage_failure();
  // The message is serialized once and shared by every console connection the route reaches.
  relay.router.publish(routing::Route::user_consoles(caller->user.id),
                       std::make_shared<const std::string>(views::notification_message(*record)));
  return json_reply(200, Json{{"id", record->id}});
}

ServerReply notifications_list(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  auto pending = relay.store.pending_notifications(caller->user.id);
  if (!pending) return storage_failure();
  Json list = Json::array();
  for (const auto& n : *pending) list.push_back(views::notification(n));
  return json_reply(200, Json{{"notifications", std::move(list)}});
}

ServerReply notifications_ack(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  const auto ids = body->find("ids");
  // An empty array is allowed and passed to the store as is.
  if (ids == body->end() || !ids->is_array() || ids->size() > 1000) {
    return error_reply(400, "\"ids\" must be an array of at most 1000 notification ids");
  }
  std::vector<std::int64_t> list;
  for (const auto& id : *ids) {
    // Any element that is not a JSON integer refuses the whole request before the store is called.
    if (!id.is_number_integer()) return error_reply(400, "\"ids\" must hold whole numbers");
    list.push_back(id.get<std::int64_t>());
  }
  auto removed = relay.store.acknowledge(caller->user.id, list);
  if (!removed) return storage_failure();
  // "removed" is whatever count the store reports for the given ids.
  return json_reply(200, Json{{"removed", *removed}});
}

}  // namespace zorvane::zv_relay::http
