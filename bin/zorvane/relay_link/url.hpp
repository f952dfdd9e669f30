#pragma once

#include <string>
#include <string_view>

#include "bin/zorvane/config/agent_config.hpp"
#include "runtime/result.hpp"

namespace zorvane::relay_link {

/// The relay WebSocket URL: the server's scheme mapped to ws/wss, its host, port and user
/// information kept, path "/api/relay" and only the query role, agentId, name, token.
Result<std::string> build_ws_url(const config::AgentConfig& config);

/// `text` with every occurrence of `secret`, as given or form-urlencoded, replaced by "***",
/// for messages that might quote the relay URL.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace zorvane::relay_link
