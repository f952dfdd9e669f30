/*
 * Builds the JSON-RPC replies of the permission-prompt server: fixed answers to setup requests,
 * the error for unknown methods, and the text-content reply that carries either a bridge decision
 * or the deny given once the bridge is gone.
 */
#include "bin/zorvane/mcp_messages.hpp"

#include <utility>

namespace zorvane::mcp {

namespace {

Json reply(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace

std::optional<std::string> json_id_to_string(const Json& id) {
  // Strings pass through unchanged; booleans, null, arrays and objects give nothing.
  if (id.is_string()) return id.get<std::string>();
  if (!id.is_number()) return std::nullopt;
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
  // Any method besides the three named, including an empty one, gets the error reply with the
  // request's id.
  if (method == "shutdown") return reply(id, nullptr);
  return Json{{"error", {{"code", -32601}, {"message", "Method not found"}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

Json decision_reply(const Json& id, const Json& decision) {
  // Serialisation replaces invalid UTF-8 instead of failing, and the "null" text covers any
  // failure that remains.
  auto text = runtime::to_json_text(decision, runtime::InvalidUtf8::Replace);
  Json content{{"text", text.ok() ? std::move(*text) : std::string("null")}, {"type", "text"}};
  return reply(id, {{"content", Json::array({std::move(content)})}});
}

Json disconnected_decision() {
  return Json{{"behavior", "deny"}, {"message", kBridgeDisconnected}};
}

}  // namespace zorvane::mcp
