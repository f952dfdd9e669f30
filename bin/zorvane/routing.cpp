/*
 * Reads ids and kinds out of agent event JSON to decide how an event is addressed to consoles and
 * whether it raises a notification. The helpers return pointers into the event, null when a level
 * is missing or of the wrong type, so lookups chain without checks and results are copied out
 * before return.
 */
#include "bin/zorvane/routing.hpp"

#include <nlohmann/json.hpp>

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::routing {
namespace {

using runtime::Json;

const Json* find_member(const Json& value, std::string_view key) {
  // A non-object value yields null instead of throwing on find.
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
  const Json* params = payload ? find_member(*payload, "params") : nullptr;
  const Json* result = payload ? find_member(*payload, "result") : nullptr;
  // Search order is the event, payload, payload.params, payload.result; the first string wins, so
  // a top-level threadId beats one in params, and a non-string value is passed over.
  for (const Json* scope : {&event, payload, params, result}) {
    if (const std::string* id = find_string(scope, key)) return *id;
  }
  return std::nullopt;
}

envelope::RoutingHint routing_for_event(const Json& event, const std::string& machine_id) {
  // A thread id takes precedence; otherwise server requests, or a blank machine id, go to the
  // user, and everything else to this machine.
  if (auto thread_id = extract_event_id(event, "threadId")) {
    return {"session", std::move(thread_id), std::nullopt};
  }
  const std::string* kind = find_string(&event, "kind");
  if ((kind != nullptr && *kind == "server_request") || runtime::is_blank(machine_id)) {
    return {"user", std::nullopt, std::nullopt};
  }
  return {"machine", std::nullopt, machine_id};
}

std::optional<Notification> classify_notification(const Json& event) {
  const std::string* kind = find_string(&event, "kind");
  if (kind == nullptr) return std::nullopt;
  const Json* payload = find_member(event, "payload");
  const std::string* method = find_string(payload, "method");
  Notification n;
  if (*kind == "codex_exit") {
    n.kind = "codex_exit";
  } else if (*kind == "server_request") {
    n.kind = "approval_needed";
  } else if (*kind == "notify" && method != nullptr && *method == "turn/completed") {
    n.kind = "turn_completed";
  } else {
    return std::nullopt;
  }
  n.thread_id = extract_event_id(event, "threadId");
  n.turn_id = extract_event_id(event, "turnId");
  return n;
}

}  // namespace zorvane::routing
