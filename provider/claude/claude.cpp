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
  auto client = std::make_shared<ClaudeClient>(ex, std::move(settings));
  if (auto started = client->start_bridge(ex); !started.ok()) return std::move(started).error();
  return std::shared_ptr<ProviderClient>(std::move(client));
}

}  // namespace zorvane::provider::claude
