/*
 * Builds the Claude client and starts its bridge before handing the client out, so a bridge that
 * cannot be made fails client creation.
 */
#include "provider/claude/claude.hpp"

#include <utility>

#include "provider/claude/client/claude_client.hpp"

namespace zorvane::provider::claude {

boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, ClaudeSettings settings) {
  auto client = std::make_shared<ClaudeClient>(ex, std::move(settings));
  if (auto started = client->start_bridge(ex); !started.ok()) co_return std::move(started).error();
  co_return std::shared_ptr<ProviderClient>(std::move(client));
}

}  // namespace zorvane::provider::claude
