#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/zorvane/config/agent_config.hpp"
#include "runtime/result.hpp"

// Activities whose modules have not landed yet. Each answers with an error that says the
// activity is not available in this build; they leave this file as their modules arrive.
namespace zorvane::pending {

boost::asio::awaitable<Result<void>> run_mcp(std::vector<std::string> args);

}  // namespace zorvane::pending
