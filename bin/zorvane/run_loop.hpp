#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "bin/zorvane/config/agent_config.hpp"
#include "runtime/result.hpp"

namespace zorvane::app {

/// The long-running body of the agent: shows its identities and connect URL, builds the
/// envelope cipher and the provider adapter, then keeps the relay connection up for the
/// rest of the run. Returns only with the error that ends the run.
boost::asio::awaitable<Result<void>> run_agent_with_config(config::AgentConfig config,
                                                           std::filesystem::path root);

}  // namespace zorvane::app
