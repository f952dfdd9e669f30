/*
 * Builds the Kimi provider client from its settings alone; the executor is unused and nothing is
 * started here.
 */
#include "provider/kimi/kimi.hpp"

#include <utility>

#include "provider/kimi/client/kimi_client.hpp"

namespace zorvane::provider::kimi {

boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor, KimiSettings settings) {
  co_return std::shared_ptr<ProviderClient>(std::make_shared<KimiClient>(std::move(settings)));
}

}  // namespace zorvane::provider::kimi
