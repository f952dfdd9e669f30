#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "provider/claude/bridge/messages.hpp"
#include "runtime/json.hpp"

namespace zorvane::mcp {

using runtime::Json;
namespace bridge = provider::claude::bridge;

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

/// What the server does with one line of standard input.
struct StdinLine {
  enum class Kind {
    Ignored,   ///< not a JSON object with an "id", or a tool call whose id is no string or number
    Reply,     ///< answered at once with `reply`
    ToolCall,  ///< `forwarded` goes to the bridge; its answer goes to `id`
  };
  Kind kind = Kind::Ignored;
  Json id;                 ///< the request's id as received
  Json reply;              ///< Reply: the whole answer
  std::string request_id;  ///< ToolCall: the id's text on the bridge
  Json forwarded;          ///< ToolCall: the permission request for the bridge
};

/// Reads one line of standard input.
StdinLine read_stdin_line(std::string_view line);

}  // namespace zorvane::mcp
