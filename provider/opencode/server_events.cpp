/*
 * Reads values from the OpenCode server's event stream. It unwraps envelopes, finds the session an
 * event concerns, and turns a permission prompt into a PermissionRequest and the params forwarded
 * for it. Every lookup tries a fixed list of keys and holders in order. next_backoff gives
 * reconnect waits that double from kFirstReconnectDelay up to kLastReconnectDelay.
 */
#include "provider/opencode/server_events.hpp"

#include <utility>

#include "provider/opencode/protocol.hpp"

namespace zorvane::provider::opencode {
namespace {

/// The member `key` of an object, or nullptr.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

/// The first of `keys` present in `value`, when it is a string; a present key of another type
/// ends the search.
template <std::size_t N>
std::optional<std::string> first_id(const Json& value, const char* const (&keys)[N]) {
  for (const char* key : keys) {
    const Json* found = member(value, key);
    if (found == nullptr) continue;
    // A present key that is not a string ends the search, so a numeric "permissionID" is not
    // replaced by "id".
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  return std::nullopt;
}

constexpr const char* kSessionKeys[] = {"sessionID", "sessionId"};
constexpr const char* kPermissionKeys[] = {"permissionID", "permissionId", "id"};

}  // namespace

const Json& unwrap_event(const Json& value) {
  const Json* payload = member(value, "payload");
  // A value with its own "type" is the event itself, even when it also has a "payload".
  if (payload != nullptr && payload->is_object() && !value.contains("type")) return *payload;
  return value;
}

std::optional<std::string> event_session_id(const Json& event) {
  // Top-level ids win, including the bare "id" of an untyped value, before "properties" and then
  // "payload" are searched.
  if (auto id = extract_session_id(event)) return id;
  for (const char* holder : {"properties", "payload"}) {
    const Json* inner = member(event, holder);
    if (inner == nullptr) continue;
    for (const char* key : kSessionKeys) {
      const Json* id = member(*inner, key);
      if (id != nullptr && id->is_string()) return id->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<PermissionRequest> extract_permission_request(
    const std::optional<std::string>& event_name, const Json& event,
    std::optional<std::string> thread_id, std::optional<std::string> turn_id) {
  const Json* type = member(event, "type");
  const std::string kind =
      type != nullptr && type->is_string() ? type->get<std::string>() : event_name.value_or("");
  // The body's "type" wins over the stream's event name; when both are missing the kind is empty
  // and no request results.
  if (!kind.starts_with("permission.") || kind == "permission.replied") return std::nullopt;
  const Json* props = member(event, "properties");
  if (props == nullptr) props = member(event, "payload");
  // A "properties" member of any JSON type is used as it is; one that is not an object yields no
  // ids, and so no request.
  if (props == nullptr) props = &event;
  auto permission_id = first_id(*props, kPermissionKeys);
  auto session_id = first_id(*props, kSessionKeys);
  if (!permission_id || !session_id) return std::nullopt;
  PermissionRequest request;
  // The session id is read here, before it is moved into session_id below, so these two lines must
  // keep their order.
  request.thread_id = thread_id ? std::move(*thread_id) : *session_id;
  request.session_id = std::move(*session_id);
  request.permission_id = std::move(*permission_id);
  request.turn_id = std::move(turn_id);
  request.event = *props;
  return request;
}

Json permission_params(const PermissionRequest& request) {
  Json params{{"event", request.event},
              {"permissionId", request.permission_id},
              {"sessionId", request.session_id},
              {"threadId", request.thread_id}};
  if (request.turn_id) params["turnId"] = *request.turn_id;
  return params;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay) {
  // Starting at 1 s, the waits go 2, 4 and 8 s, then 10 s ever after; comparing against half the
  // limit keeps the doubled value from going past it.
  if (delay >= kLastReconnectDelay / 2) return kLastReconnectDelay;
  return delay * 2;
}

}  // namespace zorvane::provider::opencode
