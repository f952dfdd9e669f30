#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/zorvane/config/agent_config.hpp"
#include "runtime/result.hpp"

namespace zorvane::relay {

/// application/x-www-form-urlencoded text of `pairs` in their order: space as '+', every
/// byte but ASCII letters, digits and "*-._" percent-encoded.
std::string form_urlencode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

/// The relay WebSocket URL: the server's scheme mapped to ws/wss, its host, port and user
/// information kept, path "/api/relay" and only the query role, agentId, name, token.
Result<std::string> build_ws_url(const config::AgentConfig& config);

/// `text` with every occurrence of `secret`, as given or form-urlencoded, replaced by "***",
/// for messages that might quote the relay URL.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace zorvane::relay
