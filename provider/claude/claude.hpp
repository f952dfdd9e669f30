#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/claude/settings.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::claude {

/// The adapter that runs "<bin> --print" once per turn on `ex`, with its permission bridge
/// listening on the loopback interface while a turn runs (a failure to listen is that turn's
/// "failed to configure claude MCP: …"). No claude starts until a turn needs it.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, ClaudeSettings settings);

}  // namespace zorvane::provider::claude
