/*
 * Reads and writes the JSON-RPC lines exchanged with a Kimi worker. An incoming message is
 * classified by its "method" and "id", then read into request, stream or prompt-reply fields
 * through lenient lookups that treat missing or mistyped members as absent. Outgoing messages are
 * built as whole objects and turned into text by wire_line. The remaining functions map settings,
 * decisions and process outcomes to the worker's command line, its answer words and the adapter's
 * error texts.
 */
#include "provider/kimi/wire.hpp"

#include <utility>

#include "runtime/json.hpp"
#include "runtime/lowercase.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::kimi {

namespace {

constexpr std::string_view kJsonRpc = "2.0";

/// The member `key` of an object, or nullptr.
const Json* member(const Json& value, const char* key) {
  // Lookups on null or non-object values, such as an absent "params", return nullptr.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

/// The member `key` when it is a string, or nullptr.
const std::string* string_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

/// A copy of the member `key`, null when absent.
Json member_or_null(const Json& value, const char* key) {
  // Returning a null copy lets callers chain further lookups on an absent member.
  const Json* found = member(value, key);
  return found != nullptr ? *found : Json(nullptr);
}

RequestKind request_kind(std::string_view type) {
  // This is a substring match in lower case, so "ApprovalRequest" matches "approval". Approval is
  // tested first, so a type containing both words counts as Approval.
  const std::string lower = runtime::to_lower(type);
  if (lower.find("approval") != std::string::npos) return RequestKind::Approval;
  if (lower.find("toolcall") != std::string::npos) return RequestKind::ToolCall;
  return RequestKind::Unsupported;
}

}  // namespace

std::optional<std::string> json_id_to_string(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  // Numbers are turned into their JSON text, e.g. 7 gives "7". Null, booleans, arrays and objects
  // give nullopt.
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

WireKind classify_wire(const Json& message) {
  // "method" is tested first, so a message that has both a string method and an id is never a
  // Reply. A non-string method falls through to the id test.
  if (const std::string* method = string_member(message, "method")) {
    if (*method == "event") return WireKind::Event;
    if (*method == "request") return WireKind::Request;
    return WireKind::Notification;
  }
  const Json* id = member(message, "id");
  if (id != nullptr && json_id_to_string(*id)) return WireKind::Reply;
  return WireKind::Ignored;
}

StreamFields notification_fields(const Json& message, std::string raw) {
  StreamFields fields{.stream = "event", .event = {}, .raw = std::move(raw), .json = {}};
  const std::string* method = string_member(message, "method");
  // A notification keeps the whole message as its JSON, with its method as the event name. An
  // "event" keeps only its params, named by their "type", and the name stays empty when that type
  // is missing or empty.
  if (method != nullptr && *method != "event") {
    fields.event = *method;
    fields.json = message;
    return fields;
  }
  Json params = member_or_null(message, "params");
  if (const std::string* type = string_member(params, "type"); type != nullptr && !type->empty()) {
    fields.event = *type;
  }
  fields.json = std::move(params);
  return fields;
}

std::optional<WireRequest> read_request(const Json& message) {
  const Json* id = member(message, "id");
  if (id == nullptr) return std::nullopt;
  std::optional<std::string> id_text = json_id_to_string(*id);
  if (!id_text) return std::nullopt;
  WireRequest request;
  // The raw id is kept so answers echo it exactly; its text serves as the lookup key.
  request.id = *id;
  request.id_text = std::move(*id_text);
  const Json params = member_or_null(message, "params");
  if (const std::string* type = string_member(params, "type")) request.type = *type;
  request.payload = member_or_null(params, "payload");
  // A missing type leaves an empty string, which reads as Unsupported.
  request.kind = request_kind(request.type);
  return request;
}

std::string payload_id(const Json& payload, std::string_view fallback) {
  if (const std::string* id = string_member(payload, "id")) return *id;
  return std::string(fallback);
}

PromptReply read_prompt_reply(const Json& message) {
  PromptReply reply{.status = "finished", .steps = {}};
  const Json* result = member(message, "result");
  if (result != nullptr) {
    if (const std::string* status = string_member(*result, "status")) reply.status = *status;
    if (const Json* steps = member(*result, "steps"); steps != nullptr && steps->is_array()) {
      reply.steps = *steps;
    }
  }
  // An "error" member overrides any result status, e.g. {"error":{"message":"busy"}} gives "error:
  // busy". Without a message string the status is "error: error".
  if (const Json* error = member(message, "error")) {
    const std::string* text = string_member(*error, "message");
    reply.status = "error: " + (text != nullptr ? *text : std::string("error"));
  }
  return reply;
}

Json prompt_message(std::string_view prompt_id, std::string_view text) {
  return Json{{"id", prompt_id},
              {"jsonrpc", kJsonRpc},
              {"method", "prompt"},
              {"params", {{"user_input", text}}}};
}

Json cancel_message(std::string_view id) {
  return Json{{"id", id}, {"jsonrpc", kJsonRpc}, {"method", "cancel"}, {"params", Json::object()}};
}

Json approval_answer(const Json& request_id, std::string_view approval_id,
                     std::string_view response) {
  return Json{{"id", request_id},
              {"jsonrpc", kJsonRpc},
              {"result", {{"request_id", approval_id}, {"response", response}}}};
}

Json tool_call_refusal(const Json& request_id, std::string_view tool_call_id) {
  const Json return_value{{"display", "unsupported tool call"},
                          {"is_error", true},
                          {"message", "unsupported tool call"},
                          {"output", ""}};
  return Json{{"id", request_id},
              {"jsonrpc", kJsonRpc},
              {"result", {{"return_value", return_value}, {"tool_call_id", tool_call_id}}}};
}

Json request_type_refusal(const Json& request_id) {
  return Json{{"error", {{"code", -32000}, {"message", "unsupported kimi request type"}}},
              {"id", request_id},
              {"jsonrpc", kJsonRpc}};
}

std::string wire_line(const Json& message) {
  // With Replace the writer cannot fail: text that is not UTF-8 is its only failure.
  return *runtime::to_json_text(message, runtime::InvalidUtf8::Replace);
}

std::string_view approval_response(conversation::Decision decision) {
  switch (decision) {
    case conversation::Decision::AllowForSession:
      return "approve_for_session";
    case conversation::Decision::Allow:
      return "approve";
    case conversation::Decision::Deny:
      // Deny falls out of the switch to "reject", as does any value not listed.
      break;
  }
  return "reject";
}

runtime::ProcessCommand worker_command(const KimiSettings& settings) {
  runtime::ProcessCommand command;
  command.program = settings.bin;
  command.args = {"--wire"};
  // Flags go in a fixed order, and each one that is set adds its flag and value as two arguments,
  // e.g. model "m" gives --wire --model m.
  const std::pair<const char*, const std::optional<std::string>*> options[] = {
      {"--model", &settings.model},
      {"--agent", &settings.agent},
      {"--config-file", &settings.config_file}};
  for (const auto& [flag, value] : options) {
    if (*value) {
      command.args.emplace_back(flag);
      command.args.push_back(**value);
    }
  }
  return command;
}

Error start_error(Error error) {
  for (const std::string_view stream : {"stdin", "stdout", "stderr"}) {
    // Only an exact "missing <stream>" message is rewritten.
    if (error.message() == "missing " + std::string(stream)) {
      return Error("failed to open kimi " + std::string(stream));
    }
  }
  return error;
}

std::string exit_text(const Result<runtime::ExitStatus>& status) {
  std::string text = status.ok() ? status->describe() : status.error().message();
  // An empty status description or error message becomes "worker exited".
  return text.empty() ? std::string("worker exited") : text;
}

}  // namespace zorvane::provider::kimi
