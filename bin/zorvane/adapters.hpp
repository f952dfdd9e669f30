#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "bin/zorvane/config/agent_config.hpp"
#include "provider/provider.hpp"

namespace zorvane::app {

/// Creates the ready adapter of `kind` from its settings in `config` (blank texts left out),
/// or fails with why it could not.
boost::asio::awaitable<Result<std::shared_ptr<provider::ProviderClient>>> create_adapter(
    boost::asio::any_io_executor executor, const config::AgentConfig& config,
    config::AgentProvider kind);

}  // namespace zorvane::app
