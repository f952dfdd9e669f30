#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::kimi {

/// The settings of the Kimi adapter. Blank optional values count as not given.
struct KimiInstanceConfig {
  std::string bin = "kimi";                     ///< the CLI; looked up on PATH without a '/'
  std::optional<std::string> model;             ///< passed as "--model"
  std::optional<std::string> agent;             ///< passed as "--agent"
  std::optional<std::string> config_file;       ///< passed as "--config-file"
  std::size_t event_capacity = kEventCapacity;  ///< raised to 16 when smaller
};

/// The Kimi adapter: one "<bin> --wire" worker per thread, started by the thread's first
/// turn and kept for its later turns. Nothing is started before that.
std::shared_ptr<ProviderClient> create_client(KimiInstanceConfig config);

}  // namespace zorvane::provider::kimi
