#include "provider/kimi/kimi.hpp"

#include <utility>

#include "provider/kimi/client/kimi_client.hpp"

namespace zorvane::provider::kimi {

std::shared_ptr<ProviderClient> create_client(KimiInstanceConfig config) {
  return std::make_shared<KimiClient>(std::move(config));
}

}  // namespace zorvane::provider::kimi
