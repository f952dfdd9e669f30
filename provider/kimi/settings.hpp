#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "provider/setting_field.hpp"

namespace zorvane::provider::kimi {

/// The provider's name: in its events and messages, and the value that selects it.
inline constexpr std::string_view kProvider = "kimi";

/// The settings of the Kimi adapter.
struct KimiSettings {
  std::string bin = "kimi";                ///< the CLI; looked up on PATH without a '/'
  std::optional<std::string> model;        ///< passed as "--model"
  std::optional<std::string> agent;        ///< passed as "--agent"
  std::optional<std::string> config_file;  ///< passed as "--config-file"
  std::size_t capacity = kEventCapacity;   ///< the event channel's capacity (at least 16)

  bool operator==(const KimiSettings&) const = default;
};

/// How the agent's configuration reads KimiSettings, in the configuration file's order.
inline constexpr SettingField<KimiSettings> kSettingFields[] = {
    {.key = "kimi_bin",
     .member = &KimiSettings::bin,
     .env = {"KIMI_BIN"},
     .options = {"--kimi-bin"},
     .value_name = "<path>"},
    {.key = "kimi_model",
     .member = &KimiSettings::model,
     .env = {"KIMI_MODEL"},
     .options = {"--kimi-model"},
     .value_name = "<model>"},
    {.key = "kimi_agent",
     .member = &KimiSettings::agent,
     .env = {"KIMI_AGENT"},
     .options = {"--kimi-agent"},
     .value_name = "<agent>"},
    {.key = "kimi_config_file",
     .member = &KimiSettings::config_file,
     .env = {"KIMI_CONFIG_FILE"},
     .options = {"--kimi-config-file"},
     .value_name = "<path>"},
};

}  // namespace zorvane::provider::kimi
