/*
 * Builds the JSON-RPC lines that the permission-prompt server writes on standard output, and sorts
 * each line read from standard input. read_stdin_line is the entry point: it parses the line and
 * answers anything but "tools/call" at once through immediate_reply. For a tool call it derives
 * the bridge key with json_id_to_string and builds the bridge's permission request. decision_reply
 * and disconnected_decision give the answers sent later, once the bridge has decided or is gone.
 */
#include "bin/zorvane/mcp/messages.hpp"

#include <utility>

namespace zorvane::mcp {

namespace {

// Each reply echoes the caller's id unchanged, so a string id stays a string and a number stays a
// number.
Json reply(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace

std::optional<std::string> json_id_to_string(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (!id.is_number()) return std::nullopt;
  // A number becomes its JSON text, so id 7 is keyed on the bridge as "7", the same key a string
  // id "7" gives.
  auto text = runtime::to_json_text(id);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

Json immediate_reply(std::string_view method, const Json& id) {
  if (method == "initialize") {
    return reply(id, {{"capabilities", {{"tools", Json::object()}}},
                      {"protocolVersion", "2024-11-05"},
                      {"serverInfo", {{"name", "zv-permission-bridge"}, {"version", "0.1.0"}}}});
  }
  if (method == "tools/list") {
    Json tool{{"description", "Approve or deny Claude Code permission prompts."},
              {"inputSchema", {{"additionalProperties", true}, {"type", "object"}}},
              {"name", "permission_prompt"}};
    return reply(id, {{"tools", Json::array({std::move(tool)})}});
  }
  // "shutdown" is acknowledged with a null result.
  if (method == "shutdown") return reply(id, nullptr);
  return Json{{"error", {{"code", -32601}, {"message", "Method not found"}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

Json decision_reply(const Json& id, const Json& decision) {
  // The decision is sent as serialised text rather than as an embedded object, with invalid UTF-8
  // replaced; if serialisation still fails, the text is "null".
  auto text = runtime::to_json_text(decision, runtime::InvalidUtf8::Replace);
  Json content{{"text", text.ok() ? std::move(*text) : std::string("null")}, {"type", "text"}};
  return reply(id, {{"content", Json::array({std::move(content)})}});
}

Json disconnected_decision() {
  return Json{{"behavior", "deny"}, {"message", kBridgeDisconnected}};
}

StdinLine read_stdin_line(std::string_view line) {
  StdinLine read;
  auto request = runtime::parse_json(line);
  // Lines that are not JSON objects, or that have no "id", stay Ignored and get no reply.
  if (!request.ok() || !request->is_object()) return read;
  const auto id = request->find("id");
  if (id == request->end()) return read;
  const std::string method = runtime::string_param(*request, "method").value_or("");
  if (method != "tools/call") {
    read.kind = StdinLine::Kind::Reply;
    read.id = *id;
    read.reply = immediate_reply(method, *id);
    return read;
  }
  // A tool call whose id is neither a string nor a number, such as null or an object, has no
  // bridge key and is ignored rather than answered.
  std::optional<std::string> request_id = json_id_to_string(*id);
  if (!request_id) return read;
  const auto params_it = request->find("params");
  const Json params = params_it == request->end() ? Json() : *params_it;
  const auto arguments = params.is_object() ? params.find("arguments") : params.end();
  read.kind = StdinLine::Kind::ToolCall;
  read.id = *id;
  // A missing "name" defaults to "permission_prompt"; missing or non-object params forward null
  // arguments.
  read.forwarded = bridge::write_permission_request(
      {*request_id, runtime::string_param(params, "name").value_or("permission_prompt"),
       params.is_object() && arguments != params.end() ? *arguments : Json()});
  read.request_id = std::move(*request_id);
  return read;
}

}  // namespace zorvane::mcp
