#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::codex {

/// Starts "<codex_bin> app-server" (with CODEX_HOME set when `codex_home` is given) and
/// returns the ready adapter once the handshake is done. Blank optional values count as not
/// given. `capacity` is the event channel's capacity.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> spawn_client(
    boost::asio::any_io_executor ex, std::string codex_bin, std::optional<std::string> codex_home,
    std::optional<std::string> codex_model, std::size_t capacity = kEventCapacity);

}  // namespace zorvane::provider::codex
