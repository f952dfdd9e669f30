/*
 * Builds and reads the JSON lines exchanged with the app-server. Incoming messages are classified
 * by their "id" and "method" members, by one rule shared between nlohmann and boost::json values.
 * decode_output_line parses each line straight into an event arena. Responses are the only
 * messages converted to Json, for their waiting request; anything else is wrapped as an event
 * without conversion. Outgoing messages are built as Json and serialized with invalid UTF-8
 * replaced. The model helpers read a "model/list" response and fill "model" into request params.
 */
#include "provider/codex/messages.hpp"

#include <utility>

#include "provider/event_builders.hpp"
#include "runtime/json.hpp"
#include "runtime/json_value.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::codex {

namespace {

// Bounds the nested "result" objects pick_model_from_list descends;
// {"result":{"result":{"data":[...]}}} takes two steps.
constexpr int kMaxResultDepth = 5;

/// The "id" member of a model entry when present, otherwise its "model" member.
const Json* entry_model(const Json& entry) {
  // "id" wins even when it is not a string: {"id":5,"model":"x"} yields 5, which the callers'
  // is_string check rejects, so the entry is skipped.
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
  // A negative, fractional or string id gives nullopt, so such a message can never be a response.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

namespace {

/// The classification rule, whatever the message was read into.
Classified classify(bool is_object, std::optional<std::uint64_t> id, bool string_method) {
  // Example: {"id":3,"method":"x"} is a ServerRequest with id 3, {"id":3,"result":{}} is a
  // Response, and {"id":"a","method":"x"} is a Notification because a string id does not count.
  if (!is_object) return {};
  if (id) {
    if (string_method) return {MessageKind::ServerRequest, *id};
    return {MessageKind::Response, *id};
  }
  if (string_method) return {MessageKind::Notification, 0};
  return {};
}

// Same rules as the Json overload, so decode_output_line can classify a boost::json value without
// converting it.
std::optional<std::uint64_t> message_id(const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* id = object == nullptr ? nullptr : object->if_contains("id");
  if (id == nullptr) return std::nullopt;
  if (const auto* u = id->if_uint64()) return *u;
  if (const auto* i = id->if_int64(); i != nullptr && *i >= 0)
    return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

Classified classify_message(const boost::json::value& message) {
  const boost::json::object* object = message.if_object();
  const boost::json::value* method = object == nullptr ? nullptr : object->if_contains("method");
  return classify(object != nullptr, message_id(message), method != nullptr && method->is_string());
}

/// The "kind" of the event a message of `kind` becomes.
std::string_view event_kind(MessageKind kind) {
  switch (kind) {
    case MessageKind::ServerRequest:
      return "server_request";
    case MessageKind::Response:
      return "orphan_response";
    case MessageKind::Notification:
      return "notify";
    case MessageKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

Classified classify_message(const Json& message) {
  // find() is only called on objects; for anything else the end iterator stands for "no method".
  const auto method = message.is_object() ? message.find("method") : message.end();
  return classify(message.is_object(), message_id(message),
                  message.is_object() && method != message.end() && method->is_string());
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
  // Read into the arena of the event the line will most likely become, so that a message
  // that is only passed on never becomes an nlohmann value.
  EventArena arena;
  auto parsed = runtime::parse_json_value(line, arena.storage());
  if (!parsed.ok()) {
    // The reader checks UTF-8 too; a line that is not UTF-8 is named as such.
    std::string_view why = parsed.error().message();
    if (!runtime::is_valid_utf8(line)) why = "line is not valid UTF-8";
    return {std::nullopt, {}, Event::from_json(parse_error_event(line, why))};
  }
  const Classified c = classify_message(*parsed);
  // The waiting request receives Json, so only responses pay for the conversion; the arena value
  // is dropped.
  if (c.kind == MessageKind::Response) return {c.id, runtime::to_json(*parsed), {}};
  // {"kind": ..., "payload": message}, as event_for makes it.
  boost::json::object event(arena.storage());
  // The event has exactly two members, "kind" and "payload".
  event.reserve(2);
  event.emplace("kind", event_kind(c.kind));
  event.emplace("payload", std::move(*parsed));
  // The object uses the arena's storage, the same one the payload was parsed into, so boost::json
  // moves the payload rather than copying it.
  return {std::nullopt, {}, arena.finish(std::move(event))};
}

Json request_message(std::uint64_t id, std::string_view method, Json params) {
  Json message = Json::object();
  message["id"] = id;
  // The method goes through utf8_lossy so the message holds only valid UTF-8 text; params are kept
  // as given.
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
  return it != params.end() && it->is_string() &&
         !runtime::is_blank(it->get_ref<const std::string&>());
}

Json with_model(Json params, const std::string& model) {
  // An existing "model" is overwritten; a non-object value such as null comes back as it was.
  if (params.is_object()) params["model"] = model;
  return params;
}

std::optional<std::string> pick_model_from_list(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  const Json* current = &response;
  // Descends until a level has no "result" member; a "result" that is not an object rejects the
  // whole response. After five steps, "data" is read from the fifth nested object even if it holds
  // another "result".
  for (int depth = 0; depth < kMaxResultDepth; ++depth) {
    auto it = current->find("result");
    if (it == current->end()) break;
    if (!it->is_object()) return std::nullopt;
    current = &*it;
  }
  auto data = current->find("data");
  if (data == current->end() || !data->is_array()) return std::nullopt;
  for (const Json& entry : *data) {
    // First pass: only entries whose "isDefault" is the boolean true; a string "true" does not
    // count.
    if (!entry.is_object()) continue;
    auto is_default = entry.find("isDefault");
    if (is_default == entry.end() || !is_default->is_boolean() || !is_default->get<bool>())
      continue;
    if (const Json* model = entry_model(entry); model && model->is_string()) {
      return model->get<std::string>();
    }
  }
  // Fallback pass: the first entry naming a string model. For
  // [{"id":"a"},{"id":"b","isDefault":true}] the first pass gives "b"; without any "isDefault"
  // this pass gives "a".
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    if (const Json* model = entry_model(entry); model && model->is_string()) {
      return model->get<std::string>();
    }
  }
  // Reached for an empty "data" array or one where no entry names a string model.
  return std::nullopt;
}

}  // namespace zorvane::provider::codex
