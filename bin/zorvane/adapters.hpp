#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string_view>

#include "bin/zorvane/config/agent_config.hpp"
#include "provider/provider.hpp"

namespace zorvane::app {

/// Creates a ready adapter from the agent's configuration, or fails with why it could not.
using AdapterFactory =
    boost::asio::awaitable<Result<std::shared_ptr<provider::ProviderClient>>> (*)(
        boost::asio::any_io_executor executor, const config::AgentConfig& config);

/// One row of the adapter table: a provider kind, its name in messages, and its factory.
struct AdapterRow {
  config::AgentProvider kind;
  std::string_view name;
  AdapterFactory create;
};

/// The adapter table: one row per provider kind, in the order of AgentProvider.
std::span<const AdapterRow> adapter_table();

/// The row of `kind`; every kind has one.
const AdapterRow& adapter_row(config::AgentProvider kind);

}  // namespace zorvane::app
