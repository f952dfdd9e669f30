#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::mcp {

/// `zv mcp`: the permission-prompt server that Claude Code starts for one turn. It speaks
/// JSON-RPC lines on standard input and output, offers the one tool "permission_prompt",
/// and hands each call over the agent's permission bridge (ZV_MCP_BRIDGE, with ZV_MCP_TOKEN,
/// ZV_THREAD_ID and ZV_TURN_ID in its hello) to wait for the remote decision. Once the
/// bridge is lost every waiting and later call is denied. Ends at the end of standard input;
/// fails when ZV_MCP_BRIDGE is missing or the bridge cannot be reached. Arguments are ignored.
boost::asio::awaitable<Result<void>> run_mcp(std::vector<std::string> args);

}  // namespace zorvane::mcp
