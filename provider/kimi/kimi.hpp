#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/kimi/settings.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::kimi {

/// The Kimi adapter: one "<bin> --wire" worker per thread, started by the thread's first
/// turn and kept for its later turns. Nothing is started before that. A worker's tasks run on
/// the executor of the call that started it, so `ex` is not kept.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, KimiSettings settings);

}  // namespace zorvane::provider::kimi
