#include "provider/codex/codex.hpp"

#include <utility>

#include "provider/codex/client/codex_client.hpp"

namespace zorvane::provider::codex {

boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> spawn_client(
    boost::asio::any_io_executor ex, std::string codex_bin, std::optional<std::string> codex_home,
    std::optional<std::string> codex_model, std::size_t capacity) {
  // Built before the co_await: GCC 12 destroys brace-initialised temporaries of a co_await
  // expression twice.
  CodexOptions options{std::move(codex_bin), std::move(codex_home), std::move(codex_model),
                       capacity};
  auto client = co_await CodexClient::spawn(std::move(ex), std::move(options));
  if (!client.ok()) co_return std::move(client).error();
  co_return std::shared_ptr<ProviderClient>(std::move(*client));
}

}  // namespace zorvane::provider::codex
