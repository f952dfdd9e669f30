#include "provider/gemini/gemini.hpp"

#include <utility>

#include "provider/gemini/client/gemini_client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::gemini {

Result<std::shared_ptr<ProviderClient>> create_client(boost::asio::any_io_executor ex,
                                                      GeminiSettings settings) {
  settings.model = runtime::non_blank(std::move(settings.model));
  settings.approval_mode = runtime::non_blank(std::move(settings.approval_mode));
  return std::shared_ptr<ProviderClient>(
      std::make_shared<GeminiClient>(std::move(ex), std::move(settings)));
}

}  // namespace zorvane::provider::gemini
