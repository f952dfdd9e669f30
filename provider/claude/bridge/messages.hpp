#pragma once

// The messages of the permission bridge between the agent and the `zv mcp` processes that
// Claude Code starts: one compact JSON object a line, told apart by "type". Both ends read
// and write them here, and nowhere else.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace zorvane::provider::claude::bridge {

using runtime::Json;

/// The first line of every connection, from `zv mcp`: the bridge's token and the turn served.
struct Hello {
  std::string token;
  std::string thread_id;
  std::string turn_id;

  bool operator==(const Hello&) const = default;
};

/// A permission prompt of Claude Code, from `zv mcp` to the agent.
struct PermissionRequest {
  std::string request_id;
  std::string tool_name;
  Json arguments;  ///< null when the prompt had none

  bool operator==(const PermissionRequest&) const = default;
};

/// The remote decision on a prompt, from the agent to `zv mcp`.
struct PermissionResponse {
  std::string request_id;
  Json payload;  ///< null when the message had none

  bool operator==(const PermissionResponse&) const = default;
};

/// {"threadId", "token", "turnId", "type": "hello"}.
Json write_hello(const Hello& hello);

/// A hello when `line` is an object whose "type" is "hello"; a missing token reads as empty,
/// a missing thread or turn id as "-".
std::optional<Hello> read_hello(std::string_view line);

/// {"arguments", "requestId", "toolName", "type": "permission_request"}.
Json write_permission_request(const PermissionRequest& request);

/// A request when `line` is an object whose "type" is "permission_request" and which has a
/// "requestId" (one that is not a string reads as empty); a missing tool name reads as
/// "permission_prompt".
std::optional<PermissionRequest> read_permission_request(std::string_view line);

/// {"payload", "requestId", "type": "permission_response"}.
Json write_permission_response(const PermissionResponse& response);

/// A response when `line` is an object whose "type" is "permission_response" with a non-empty
/// string "requestId".
std::optional<PermissionResponse> read_permission_response(std::string_view line);

}  // namespace zorvane::provider::claude::bridge
