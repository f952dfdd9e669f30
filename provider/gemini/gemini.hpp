#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/gemini/settings.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::gemini {

/// The adapter that runs "<bin> --prompt=<text>" once per turn on `ex`. Nothing starts
/// until a turn needs it.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, GeminiSettings settings);

}  // namespace zorvane::provider::gemini
