/*
 * Creates the Gemini adapter; no process is started here.
 */
#include "provider/gemini/gemini.hpp"

#include <utility>

#include "provider/gemini/client/gemini_client.hpp"

namespace zorvane::provider::gemini {

boost::asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_client(
    boost::asio::any_io_executor ex, GeminiSettings settings) {
  // The client is returned as its ProviderClient base, and this call reports no error.
  co_return std::shared_ptr<ProviderClient>(
      std::make_shared<GeminiClient>(std::move(ex), std::move(settings)));
}

}  // namespace zorvane::provider::gemini
