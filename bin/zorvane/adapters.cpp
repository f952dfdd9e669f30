/*
 * Builds the provider adapter of the requested kind: the provider table's row of that kind calls
 * its namespace's create_client with that row's settings taken from the configuration, and the
 * resulting client or error is awaited and returned.
 */
#include "bin/zorvane/adapters.hpp"

#include <optional>
#include <utility>

#include "bin/zorvane/config/providers.hpp"
#include "provider/claude/claude.hpp"
#include "provider/codex/codex.hpp"
#include "provider/gemini/gemini.hpp"
#include "provider/kimi/kimi.hpp"
#include "provider/opencode/opencode.hpp"

namespace zorvane::app {
namespace asio = boost::asio;
using provider::ProviderClient;

asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_adapter(
    asio::any_io_executor executor, const config::AgentConfig& config, config::AgentProvider kind) {
  std::optional<asio::awaitable<Result<std::shared_ptr<ProviderClient>>>> creation;
  config::for_each_provider([&](const auto& row) {
    // Every adapter's namespace has create_client(executor, its settings), found by argument.
    if (row.kind == kind) creation.emplace(create_client(executor, given_settings(config, row)));
  });
  // Inside the visitor the awaitable is only built; the client is created when it is awaited here.
  co_return co_await std::move(*creation);
}

}  // namespace zorvane::app
