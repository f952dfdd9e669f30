#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "provider/setting_field.hpp"

namespace zorvane::provider::codex {

/// The provider's name: in its events and messages, and the value that selects it.
inline constexpr std::string_view kProvider = "codex";

/// The settings of the Codex adapter.
struct CodexSettings {
  std::string bin = "codex";              ///< the Codex executable; looked up on PATH without a '/'
  std::optional<std::string> home;        ///< CODEX_HOME for the child; inherited when not given
  std::optional<std::string> model;       ///< the model for "turn/start" before any is looked up
  std::size_t capacity = kEventCapacity;  ///< the event channel's capacity

  bool operator==(const CodexSettings&) const = default;
};

/// How the agent's configuration reads CodexSettings, in the configuration file's order.
inline constexpr SettingField<CodexSettings> kSettingFields[] = {
    {.key = "codex_bin",
     .member = &CodexSettings::bin,
     .env = {"CODEX_BIN"},
     .options = {"--codex-bin"},
     .value_name = "<path>"},
    {.key = "codex_home",
     .member = &CodexSettings::home,
     .env = {"CODEX_HOME"},
     .options = {"--codex-home"},
     .value_name = "<dir>"},
    {.key = "codex_model",
     .member = &CodexSettings::model,
     .env = {"CODEX_MODEL"},
     .options = {"--codex-model"},
     .value_name = "<model>",
     .listed = false},
};

}  // namespace zorvane::provider::codex
