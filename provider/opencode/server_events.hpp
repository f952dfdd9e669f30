#pragma once

// Reading the OpenCode server's events: pure functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.hpp"

namespace zorvane::provider::opencode {

/// The event a stream value carries: its "payload" when the value is an envelope (an object
/// "payload" and no "type", as "/global/event" sends them), else the value itself.
const Json& unwrap_event(const Json& value);

/// The session an event concerns: extract_session_id of the event, else the string
/// "sessionID" or "sessionId" of its "properties", else of its "payload".
std::optional<std::string> event_session_id(const Json& event);

/// A permission prompt of the server, forwarded to the remote user.
struct PermissionRequest {
  std::string session_id;
  std::string permission_id;
  std::string thread_id;               ///< the thread of the session
  std::optional<std::string> turn_id;  ///< the thread's running turn when the prompt came
  Json event;                          ///< the properties of the event that asked
};

/// The prompt an event asks, if it is one: its type (else its stream event name) starts with
/// "permission." and is not "permission.replied", and its properties (else its "payload",
/// else itself) hold a string permission id ("permissionID", "permissionId" or "id", the
/// first present) and session id ("sessionID" or "sessionId"). `thread_id` defaults to the
/// permission's session.
std::optional<PermissionRequest> extract_permission_request(
    const std::optional<std::string>& event_name, const Json& event,
    std::optional<std::string> thread_id, std::optional<std::string> turn_id);

/// The params of an "opencode/permission" server request: "sessionId", "permissionId",
/// "threadId", "event" and, when known, "turnId".
Json permission_params(const PermissionRequest& request);

/// The first wait before reconnecting the event stream, and the longest.
inline constexpr std::chrono::milliseconds kFirstReconnectDelay = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kLastReconnectDelay = std::chrono::seconds(10);

/// The wait after `delay`: twice as long, at most 10 seconds.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay);

}  // namespace zorvane::provider::opencode
