/*
 * Builds the Codex adapter by spawning its client and returning it as a generic ProviderClient; a
 * spawn failure is passed through unchanged.
 */
#include "provider/codex/codex.hpp"

#include <utility>

#include "provider/codex/client/codex_client.hpp"

namespace zorvane::provider::codex {

boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, CodexSettings settings) {
  auto client = co_await CodexClient::spawn(std::move(ex), std::move(settings));
  if (!client.ok()) co_return std::move(client).error();
  co_return std::shared_ptr<ProviderClient>(std::move(*client));
}

}  // namespace zorvane::provider::codex
