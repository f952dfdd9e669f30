#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::codex {

/// The settings of the Codex adapter.
struct CodexSettings {
  std::string bin;                        ///< the Codex executable; looked up on PATH without a '/'
  std::optional<std::string> home;        ///< CODEX_HOME for the child; inherited when not given
  std::optional<std::string> model;       ///< the model for "turn/start" before any is looked up
  std::size_t capacity = kEventCapacity;  ///< the event channel's capacity
};

/// Starts "<bin> app-server" (with CODEX_HOME set when `home` is given) and returns the ready
/// adapter once the handshake is done. Blank optional values count as not given.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> spawn_client(
    boost::asio::any_io_executor ex, CodexSettings settings);

}  // namespace zorvane::provider::codex
