/*
 * Builds the OpenCode adapter: an OpenCodeClient is made from the settings, started on the given
 * executor, and then returned as its ProviderClient interface.
 */
#include "provider/opencode/opencode.hpp"

#include <utility>

#include "provider/opencode/client/opencode_client.hpp"

namespace zorvane::provider::opencode {

boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, OpenCodeSettings settings) {
  auto client = std::make_shared<OpenCodeClient>(std::move(settings));
  co_await client->start(std::move(ex));
  co_return std::shared_ptr<ProviderClient>(std::move(client));
}

}  // namespace zorvane::provider::opencode
