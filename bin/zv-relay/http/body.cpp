/*
 * Builds the relay's JSON replies and reads request bodies. json_object_body checks the media type
 * and parses the body. Fields then validates string members and keeps only the first problem, so
 * the message names the first bad member in the order the caller reads them.
 */
#include "bin/zv-relay/http/body.hpp"

#include "bin/zv-relay/views.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::zv_relay::http {

ServerReply json_reply(unsigned status, const Json& body) {
  auto response = runtime::net::ServerResponse::json(status, views::compact(body));
  response.headers.push_back({"Cache-Control", "no-store"});
  return ServerReply{std::move(response), {}};
}

ServerReply error_reply(unsigned status, std::string_view message) {
  return json_reply(status, Json{{"error", message}});
}

std::optional<Json> json_object_body(const ServerRequest& request, ServerReply& refusal) {
  const auto type = request.header("Content-Type");
  // Parameters after ';' are dropped and the rest is trimmed and lowered, so "Application/JSON;
  // charset=utf-8" is accepted. A missing header gives an empty type and 415.
  const auto media =
      type ? runtime::ascii_lower(runtime::trim(type->substr(0, type->find(';')))) : std::string();
  if (media != "application/json") {
    refusal = error_reply(415, "expected a JSON body (Content-Type: application/json)");
    return std::nullopt;
  }
  auto body = runtime::parse_json(request.body);
  if (!body || !body->is_object()) {
    refusal = error_reply(400, "the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*body);
}

std::optional<std::string> Fields::optional_text(std::string_view key, std::size_t max_bytes) {
  const auto found = body_.find(key);
  if (found == body_.end() || found->is_null()) return std::nullopt;
  // The limit is in bytes, not characters. A number or any other non-string is refused with the
  // same message.
  if (!found->is_string() || found->get_ref<const std::string&>().size() > max_bytes) {
    if (!problem_) {
      problem_ = "\"" + std::string(key) + "\" must be a string of at most " +
                 std::to_string(max_bytes) + " bytes";
    }
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::string Fields::text(std::string_view key, std::size_t max_bytes) {
  auto value = optional_text(key, max_bytes);
  // Absence adds "missing" only if no earlier problem was kept. Example: with the "id" limit of
  // 64, a 65-byte string reports the length problem, not "missing".
  if (!value && !problem_) problem_ = "missing \"" + std::string(key) + "\"";
  return value.value_or(std::string());
}

}  // namespace zorvane::zv_relay::http
