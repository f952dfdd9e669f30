#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::mcp {

/// `zv mcp`: the permission-prompt server that Claude Code starts. Not yet part of this
/// build: it answers with an error that says so.
boost::asio::awaitable<Result<void>> run_mcp(std::vector<std::string> args);

}  // namespace zorvane::mcp
