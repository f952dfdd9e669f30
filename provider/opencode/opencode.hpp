#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/opencode/settings.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::opencode {

/// Creates the adapter: starts "<bin> serve --port <port>" and waits for it to answer unless
/// `attach_url` names a server, then follows the server's event stream. A started server
/// without a configured password gets a new random one at each start, so that no other user
/// of the machine can use it; one that exits is started again (see launch_server). Never
/// fails: a server that cannot be started is reported as an "opencode/error" event, and every
/// later request that would reach it fails with the reason.
boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, OpenCodeSettings settings);

}  // namespace zorvane::provider::opencode
