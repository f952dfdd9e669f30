#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/enrol/device_reply.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {
class Client;
}

namespace zorvane::app {

/// The lines naming the verification URL; the browser is started after them.
std::string verification_prompt(std::string_view verification_url, bool open_browser);
/// The lines with the user code and its lifetime, printed after the browser start.
std::string code_prompt(const DeviceStartResponse& start);

/// POSTs {"name"} (the configured name, or "Zorvane" when blank) to "/api/device/start".
boost::asio::awaitable<Result<DeviceStartResponse>> device_start(runtime::net::Client& client,
                                                                 const config::AgentConfig& config);

/// GETs "/api/device/poll" with the query "device_code"; a 429 reply is read as a slow-down
/// (slow_down_reply).
boost::asio::awaitable<Result<DevicePollResponse>> poll_device(runtime::net::Client& client,
                                                               std::string_view server,
                                                               std::string_view device_code);

/// The device-code login: obtains a token, registers the agent, saves the configuration and
/// runs the agent. `args` are the arguments after "login" (or the whole list of a start
/// without a token).
boost::asio::awaitable<Result<void>> login_flow(std::vector<std::string> args);

}  // namespace zorvane::app
