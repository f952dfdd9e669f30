/*
 * Converts the adapter's requests into the OpenCode server's paths and bodies, and reads the
 * server's replies; no function keeps state. Ids pass through segment, so an id holding "/" or "?"
 * stays a single path segment. Session ids, session listings and message errors are read leniently
 * from several reply shapes, trying keys in a fixed order. build_parts and message_body build
 * message bodies, and message_body also parses the model text. Permission answers map a decision
 * to the server's word.
 */
#include "provider/opencode/protocol.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "runtime/json.hpp"
#include "runtime/net/client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::opencode {
namespace {

std::string segment(std::string_view id) {
  // Every byte outside the unreserved set of letters, digits, "-", ".", "_" and "~" is
  // percent-encoded, so "a/b" becomes "a%2Fb".
  return boost::urls::encode(id, boost::urls::unreserved_chars);
}

/// The string member `key` of an object, if it is present and a string.
const std::string* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string session_path(std::string_view session_id, std::string_view suffix) {
  std::string path = "/session/" + segment(session_id);
  path += suffix;
  return path;
}

std::string permission_path(std::string_view session_id, std::string_view permission_id) {
  // The permission id is encoded here and the session id inside session_path, so ("s 1", "p")
  // gives "/session/s%201/permissions/p".
  return session_path(session_id, "/permissions/" + segment(permission_id));
}

std::optional<std::string> extract_session_id(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"sessionID", "sessionId"}) {
    if (const std::string* id = string_member(value, key)) return *id;
  }
  // A value with "type" never falls back to "id", so its own id is not taken as a session id.
  if (value.contains("type")) return std::nullopt;
  if (const std::string* id = string_member(value, "id")) return *id;
  return std::nullopt;
}

std::vector<Json> extract_session_list(const Json& reply) {
  // A bare array is returned whole, without checking its elements.
  if (reply.is_array()) return reply.get<std::vector<Json>>();
  if (reply.is_object()) {
    for (const char* key : {"sessions", "items"}) {
      const auto it = reply.find(key);
      // The first of the two keys that holds an array wins; a "sessions" that is not an array does
      // not stop the search.
      if (it != reply.end() && it->is_array()) return it->get<std::vector<Json>>();
    }
  }
  return {};
}

Json build_parts(const Json& input) {
  Json parts = Json::array();
  if (!input.is_array()) return parts;
  for (const Json& item : input) {
    const std::string* type = string_member(item, "type");
    const std::string* text = string_member(item, "text");
    // An item is skipped when its type is not "text", or its text is missing, not a string or
    // blank; kept text is not trimmed.
    if (type == nullptr || *type != "text" || text == nullptr || runtime::is_blank(*text)) continue;
    parts.push_back(Json{{"text", *text}, {"type", "text"}});
  }
  return parts;
}

std::optional<Json> parse_model_value(std::string_view text) {
  const std::string_view trimmed = runtime::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // A JSON object is used as the model unchanged; JSON of another kind, such as a quoted string,
  // falls through to splitting the trimmed text.
  if (auto parsed = runtime::parse_json(trimmed); parsed && parsed->is_object()) {
    return std::move(*parsed);
  }
  // ":" is preferred over "/": "p:m/x" gives providerID "p" and modelID "m/x", while "p/m" gives
  // providerID "p" and modelID "m".
  auto split = trimmed.find(':');
  if (split == std::string_view::npos) split = trimmed.find('/');
  if (split == std::string_view::npos) return Json{{"modelID", trimmed}};
  return Json{{"modelID", trimmed.substr(split + 1)}, {"providerID", trimmed.substr(0, split)}};
}

Json message_body(Json parts, const std::optional<std::string>& model,
                  const std::optional<std::string>& agent) {
  Json body{{"parts", std::move(parts)}};
  if (model) {
    // A blank model text leaves out the "model" key instead of failing.
    if (auto value = parse_model_value(*model)) body["model"] = std::move(*value);
  }
  if (agent) body["agent"] = *agent;
  return body;
}

std::string_view permission_reply(conversation::Decision decision) {
  switch (decision) {
    case conversation::Decision::AllowForSession:
      return "always";
    case conversation::Decision::Allow:
      return "once";
    case conversation::Decision::Deny:
      // Deny, and any value outside the three enumerators, falls through to "reject".
      break;
  }
  return "reject";
}

Json permission_reply_body(const Json& answer) {
  Json body{{"response", permission_reply(conversation::read_decision(answer))}};
  if (answer.is_object()) {
    // "acceptSettings" is copied unchanged as "remember", whatever its JSON type.
    if (const auto it = answer.find("acceptSettings"); it != answer.end()) body["remember"] = *it;
  }
  return body;
}

std::optional<std::string> reply_error(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto info = reply.find("info");
  if (info == reply.end() || !info->is_object()) return std::nullopt;
  const auto error = info->find("error");
  // A null error counts as no error, as does a missing one.
  if (error == info->end() || error->is_null()) return std::nullopt;
  if (error->is_object()) {
    // A "data" without a string "message" does not end the search; "message" and then "name" are
    // tried next.
    if (const auto data = error->find("data"); data != error->end()) {
      if (const std::string* message = string_member(*data, "message")) return *message;
    }
    for (const char* key : {"message", "name"}) {
      if (const std::string* text = string_member(*error, key)) return *text;
    }
  }
  if (error->is_string()) return error->get<std::string>();
  // Any other error, such as a number or an object without those keys, is reported as its JSON
  // text, with invalid UTF-8 replaced.
  return runtime::to_json_text(*error, runtime::InvalidUtf8::Replace).value();
}

std::string status_text(unsigned code) {
  runtime::net::Status status{code};
  std::string text = std::to_string(code) + " ";
  const std::string_view reason = status.reason();
  // The code always comes first; an empty phrase is replaced, so the text never ends in a bare
  // space.
  text += reason.empty() ? std::string_view("<unknown status code>") : reason;
  return text;
}

}  // namespace zorvane::provider::opencode
