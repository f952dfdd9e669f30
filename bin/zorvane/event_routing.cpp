/*
 * Derives, from one provider event, the ids it names, where the relay should route it, and any
 * push notification it raises. The JSON overloads hand off to the EventFacts ones through
 * provider::facts_of, so both entry points give the same result.
 */
#include "bin/zorvane/event_routing.hpp"

#include <nlohmann/json.hpp>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::event_routing {
namespace {

using runtime::Json;

// Yields null for non-objects, which lets callers chain lookups without checking each level.
const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* find_string(const Json* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  const Json* member = find_member(*value, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                  : nullptr;
}

}  // namespace

std::optional<std::string> extract_event_id(const Json& event, std::string_view key) {
  const Json* payload = find_member(event, "payload");
  // A payload that is missing or not an object leaves params and result null, and find_string
  // skips null scopes.
  const Json* params = payload ? find_member(*payload, "params") : nullptr;
  const Json* result = payload ? find_member(*payload, "result") : nullptr;
  // For key "threadId" in {"payload":{"params":{"threadId":"t1"}}}, nothing is found on the event
  // or the payload, and "t1" comes from params.
  for (const Json* scope : {&event, payload, params, result}) {
    if (const std::string* id = find_string(scope, key)) return *id;
  }
  return std::nullopt;
}

envelope::RoutingHint routing_for_event(const Json& event, const std::string& machine_id) {
  return routing_for_event(provider::facts_of(event), machine_id);
}

envelope::RoutingHint routing_for_event(const provider::EventFacts& event,
                                        const std::string& machine_id) {
  // A thread id wins over everything, so even a server request that names a thread goes to its
  // session.
  if (event.thread_id) return {"session", std::string(*event.thread_id), std::nullopt};
  if (event.kind == "server_request" || runtime::is_blank(machine_id)) {
    return {"user", std::nullopt, std::nullopt};
  }
  return {"machine", std::nullopt, machine_id};
}

std::optional<Notification> classify_notification(const Json& event) {
  return classify_notification(provider::facts_of(event));
}

std::optional<Notification> classify_notification(const provider::EventFacts& event) {
  Notification n;
  if (event.kind == "codex_exit") {
    n.kind = "codex_exit";
  } else if (event.kind == "server_request") {
    n.kind = "approval_needed";
  } else if (event.kind == "notify" && event.method == "turn/completed") {
    n.kind = "turn_completed";
  } else {
    return std::nullopt;
  }
  if (event.thread_id) n.thread_id = std::string(*event.thread_id);
  if (event.turn_id) n.turn_id = std::string(*event.turn_id);
  return n;
}

}  // namespace zorvane::event_routing
