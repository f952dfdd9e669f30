/*
 * Builds and reads the one-line JSON messages exchanged with the app-server. decode_output_line
 * parses a line and sorts it: a response comes back with its id for the pending table, and
 * anything else becomes an event. The builders and serialize_line produce the outgoing lines.
 * has_model, with_model and pick_model_from_list supply a model for requests that lack one.
 */
#include "provider/codex/client/messages.hpp"

#include <utility>

#include "provider/events.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::codex {

namespace {

// Caps how many nested "result" objects pick_model_from_list descends through.
constexpr int kMaxResultDepth = 5;

/// The "id" member of a model entry when present, otherwise its "model" member.
const Json* entry_model(const Json& entry) {
  // A present "id" wins even when it is not a string; the caller then skips the entry rather than
  // falling back to "model".
  if (auto it = entry.find("id"); it != entry.end()) return &*it;
  if (auto it = entry.find("model"); it != entry.end()) return &*it;
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> message_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Only non-negative integers count as ids; -1, 1.5 or "7" give no id.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

Classified classify_message(const Json& message) {
  if (!message.is_object()) return {};
  const std::optional<std::uint64_t> id = message_id(message);
  auto method = message.find("method");
  const bool has_method = method != message.end();
  const bool string_method = has_method && method->is_string();
  // A valid id with a string method makes a server request, and a valid id without one makes a
  // response, even with no result. Without a valid id, only a string method makes a notification;
  // anything else is Unknown.
  if (id) {
    if (string_method) return {MessageKind::ServerRequest, *id};
    return {MessageKind::Response, *id};
  }
  if (string_method) return {MessageKind::Notification, 0};
  return {};
}

Json event_for(MessageKind kind, Json message) {
  switch (kind) {
    case MessageKind::ServerRequest:
      return server_request_event(std::move(message));
    case MessageKind::Response:
      return orphan_response_event(std::move(message));
    case MessageKind::Notification:
      return notify_event(std::move(message));
    case MessageKind::Unknown:
      break;
  }
  return unknown_event(std::move(message));
}

OutputLine decode_output_line(std::string_view line) {
  auto parsed = runtime::parse_json(line);
  if (!parsed.ok()) {
    // The reader checks UTF-8 too; a line that is not UTF-8 is named as such.
    if (!runtime::is_valid_utf8(line)) {
      return {std::nullopt, parse_error_event(line, "line is not valid UTF-8")};
    }
    return {std::nullopt, parse_error_event(line, parsed.error().message())};
  }
  Json message = std::move(*parsed);
  const Classified c = classify_message(message);
  // Responses skip event building so that the caller can route them by id.
  if (c.kind == MessageKind::Response) return {c.id, std::move(message)};
  return {std::nullopt, event_for(c.kind, std::move(message))};
}

Json request_message(std::uint64_t id, std::string_view method, Json params) {
  Json message = Json::object();
  message["id"] = id;
  // Invalid UTF-8 in the method is replaced rather than rejected.
  message["method"] = runtime::utf8_lossy(method);
  message["params"] = std::move(params);
  return message;
}

Json notification_message(std::string_view method, Json params) {
  Json message = Json::object();
  message["method"] = runtime::utf8_lossy(method);
  message["params"] = std::move(params);
  return message;
}

Json response_message(std::uint64_t id, Json result) {
  Json message = Json::object();
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

std::string serialize_line(const Json& message) {
  std::string line;
  (void)runtime::append_json(line, message, runtime::InvalidUtf8::Replace);
  return line;
}

bool has_model(const Json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("model");
  // A blank or non-string model counts as absent.
  return it != params.end() && it->is_string() &&
         !runtime::is_blank(it->get_ref<const std::string&>());
}

Json with_model(Json params, const std::string& model) {
  // Non-object params are returned unchanged, without a model.
  if (params.is_object()) params["model"] = model;
  return params;
}

std::optional<std::string> pick_model_from_list(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  const Json* current = &response;
  // Descends through up to five nested "result" objects; {"result":{"data":[...]}} reaches data
  // after one step. A non-object "result" ends the search with nothing.
  for (int depth = 0; depth < kMaxResultDepth; ++depth) {
    auto it = current->find("result");
    if (it == current->end()) break;
    if (!it->is_object()) return std::nullopt;
    current = &*it;
  }
  auto data = current->find("data");
  if (data == current->end() || !data->is_array()) return std::nullopt;
  // The first entry flagged isDefault true with a string id or model wins; failing that, the first
  // entry with one.
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    auto is_default = entry.find("isDefault");
    if (is_default == entry.end() || !is_default->is_boolean() || !is_default->get<bool>())
      continue;
    if (const Json* model = entry_model(entry); model && model->is_string()) {
      return model->get<std::string>();
    }
  }
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    if (const Json* model = entry_model(entry); model && model->is_string()) {
      return model->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace zorvane::provider::codex
