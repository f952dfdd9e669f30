#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bin/zorvane/config/agent_config.hpp"
#include "runtime/result.hpp"

namespace zorvane::app {

/// The pairing link of the web interface: the server URL (trailing "/" removed; "https://"
/// put in front when it does not parse as a URL with a host) with path "/" and "agentId",
/// "pairingKey", "scope"="user", "machineId", "autoConnect"="1" appended, form-urlencoded,
/// to its query. std::nullopt when no URL can be made.
std::optional<std::string> connect_url(const config::AgentConfig& config);

/// Refuses a server URL that carries user information ("http://user:pw@host", read as
/// connect_url() reads it): such a secret would be shown in the connect URL. The error names
/// the URL without it.
Result<void> check_server_url(std::string_view server);

/// Prints the connect URL on standard output and, when `open_browser` is set, opens it;
/// every failure is reported on standard error or swallowed, never returned.
void open_connect_url(boost::asio::any_io_executor ex, const config::AgentConfig& config);

/// Starts "xdg-open" (found on PATH) with `url` as its only argument and the standard streams
/// inherited; does not wait for it (it is reaped in the background). Fails only when it
/// cannot be started.
Result<void> open_browser(boost::asio::any_io_executor ex, const std::string& url);

/// Writes "ブラウザを開けませんでした: <error>" and a line break to standard error.
void report_browser_failure(const Error& error);

}  // namespace zorvane::app
