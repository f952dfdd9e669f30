#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace zorvane::mcp {

using runtime::Json;

/// The permission-prompt result given when the agent cannot be asked any more.
inline constexpr std::string_view kBridgeDisconnected = "permission bridge disconnected";

/// The text a JSON-RPC id stands for on the bridge: a string itself, a number its JSON text;
/// nothing for any other value.
std::optional<std::string> json_id_to_string(const Json& id);

/// The immediate reply to a request other than "tools/call": the fixed answers to
/// "initialize", "tools/list" and "shutdown", and -32601 "Method not found" for the rest.
Json immediate_reply(std::string_view method, const Json& id);

/// The reply to "tools/call" `id` carrying `decision` as its one text content.
Json decision_reply(const Json& id, const Json& decision);

/// {"behavior": "deny", "message": "permission bridge disconnected"}.
Json disconnected_decision();

}  // namespace zorvane::mcp
