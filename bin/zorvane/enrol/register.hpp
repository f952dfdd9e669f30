#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "bin/zorvane/config/agent_config.hpp"
#include "runtime/result.hpp"

namespace zorvane::app {

/// `server` with every trailing "/" removed, followed by `path`.
std::string server_endpoint(std::string_view server, std::string_view path);

/// The registration body: "agentId", "machineId", "name", "pairingKey", "server", all taken
/// unchanged from the configuration.
nlohmann::json registration_body(const config::AgentConfig& config);

/// Registers the agent with the relay server under the configured token; a non-2xx status
/// fails with "agent register failed: <status> <body>", a transport failure with the HTTP
/// client's error.
boost::asio::awaitable<Result<void>> register_agent(const config::AgentConfig& config);

}  // namespace zorvane::app
