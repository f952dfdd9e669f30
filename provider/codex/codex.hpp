#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/codex/settings.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::codex {

/// Starts "<bin> app-server" (with CODEX_HOME set when `home` is given) and returns the ready
/// adapter once the handshake is done.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, CodexSettings settings);

}  // namespace zorvane::provider::codex
