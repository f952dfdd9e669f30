/*
 * Reads and writes the bridge's line messages as JSON objects. Each writer builds an object from a
 * struct's fields plus its "type". Each reader parses one line, keeps it only when it is an object
 * of the expected "type", and fills the struct, putting defaults in place of missing fields.
 * message_of_type does the parsing and the type check for every reader, and member_or_null moves
 * an optional member out of the parsed object.
 */
#include "provider/claude/bridge/messages.hpp"

#include <utility>

namespace zorvane::provider::claude::bridge {
namespace {

/// The object `line` holds when its "type" is `type`.
std::optional<Json> message_of_type(std::string_view line, std::string_view type) {
  // A line that fails to parse, or that parses to an array or a scalar, is not a message of any
  // type.
  auto message = runtime::parse_json(line);
  if (!message.ok() || !message->is_object()) return std::nullopt;
  // When string_param yields no value, the comparison with `type` fails, so a line without a
  // usable "type" is rejected as well.
  if (runtime::string_param(*message, "type") != type) return std::nullopt;
  return std::move(*message);
}

// Moves the member out rather than copying it, so callers pass a message they no longer need; an
// absent key gives a null Json.
Json member_or_null(Json& message, std::string_view key) {
  const auto it = message.find(key);
  return it == message.end() ? Json() : std::move(*it);
}

}  // namespace

Json write_hello(const Hello& hello) {
  return Json{{"threadId", hello.thread_id},
              {"token", hello.token},
              {"turnId", hello.turn_id},
              {"type", "hello"}};
}

std::optional<Hello> read_hello(std::string_view line) {
  const auto message = message_of_type(line, "hello");
  if (!message) return std::nullopt;
  return Hello{runtime::string_param(*message, "token").value_or(""),
               runtime::string_param(*message, "threadId").value_or("-"),
               runtime::string_param(*message, "turnId").value_or("-")};
}

Json write_permission_request(const PermissionRequest& request) {
  return Json{{"arguments", request.arguments},
              {"requestId", request.request_id},
              {"toolName", request.tool_name},
              {"type", "permission_request"}};
}

std::optional<PermissionRequest> read_permission_request(std::string_view line) {
  auto message = message_of_type(line, "permission_request");
  if (!message) return std::nullopt;
  // Only the presence of "requestId" is required; a numeric or other non-string id becomes an
  // empty string rather than failing the read, unlike read_permission_response.
  const auto request_id = message->find("requestId");
  if (request_id == message->end()) return std::nullopt;
  return PermissionRequest{
      request_id->is_string() ? request_id->get<std::string>() : std::string(),
      runtime::string_param(*message, "toolName").value_or("permission_prompt"),
      member_or_null(*message, "arguments")};
}

Json write_permission_response(const PermissionResponse& response) {
  return Json{{"payload", response.payload},
              {"requestId", response.request_id},
              {"type", "permission_response"}};
}

std::optional<PermissionResponse> read_permission_response(std::string_view line) {
  auto message = message_of_type(line, "permission_response");
  if (!message) return std::nullopt;
  std::optional<std::string> request_id = runtime::string_param(*message, "requestId");
  if (!request_id || request_id->empty()) return std::nullopt;
  return PermissionResponse{std::move(*request_id), member_or_null(*message, "payload")};
}

}  // namespace zorvane::provider::claude::bridge
