#include "provider/claude/claude.hpp"

#include <utility>

#include "provider/claude/client/claude_client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::claude {

Result<std::shared_ptr<ProviderClient>> create_client(boost::asio::any_io_executor ex,
                                                      ClaudeSettings settings) {
  for (auto* value :
       {&settings.model, &settings.agent, &settings.permission_mode, &settings.settings}) {
    *value = runtime::non_blank(std::move(*value));
  }
  return std::shared_ptr<ProviderClient>(
      std::make_shared<ClaudeClient>(std::move(ex), std::move(settings)));
}

}  // namespace zorvane::provider::claude
