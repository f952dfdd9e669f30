#pragma once

#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "bin/zorvane/config/agent_config.hpp"
#include "provider/setting_field.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::config {

/// One provider the agent can drive: everything the configuration and the help text know of
/// it. Its adapter is made by the `create_client` of its settings record's namespace.
template <class Settings>
struct ProviderRow {
  AgentProvider kind;
  /// Its name, the adapter's kProvider: the value of "--provider" and of the configuration's
  /// provider setting, the long option that selects it ("--" and the name), and its name in
  /// events and messages.
  std::string_view name;
  /// Other names "--provider" accepts (any letter case).
  std::array<std::string_view, 2> aliases;
  /// The short option that selects it ("-cc").
  std::string_view flag;
  /// Its settings in the agent's configuration.
  Settings AgentConfig::*settings;
  /// How its settings are read, in the configuration file's order.
  std::span<const provider::SettingField<Settings>> fields;
};

/// The providers, in the order of AgentProvider; the first is the default. The order is also
/// that of the configuration file and of the help text.
inline constexpr std::tuple kProviders{
    ProviderRow<provider::codex::CodexSettings>{AgentProvider::Codex,
                                                provider::codex::kProvider,
                                                {},
                                                "-cd",
                                                &AgentConfig::codex,
                                                provider::codex::kSettingFields},
    ProviderRow<provider::claude::ClaudeSettings>{AgentProvider::Claude,
                                                  provider::claude::kProvider,
                                                  {"claude-code", "claude_code"},
                                                  "-cc",
                                                  &AgentConfig::claude,
                                                  provider::claude::kSettingFields},
    ProviderRow<provider::opencode::OpenCodeSettings>{AgentProvider::OpenCode,
                                                      provider::opencode::kProvider,
                                                      {"open-code", "open_code"},
                                                      "-oc",
                                                      &AgentConfig::opencode,
                                                      provider::opencode::kSettingFields},
    ProviderRow<provider::gemini::GeminiSettings>{AgentProvider::Gemini,
                                                  provider::gemini::kProvider,
                                                  {"gemini-cli", "gemini_cli"},
                                                  "-gm",
                                                  &AgentConfig::gemini,
                                                  provider::gemini::kSettingFields},
    ProviderRow<provider::kimi::KimiSettings>{AgentProvider::Kimi,
                                              provider::kimi::kProvider,
                                              {"kimi-cli", "kimi_cli"},
                                              "-km",
                                              &AgentConfig::kimi,
                                              provider::kimi::kSettingFields},
};

/// Calls `visit(row)` for every row of kProviders, in order.
template <class Visit>
constexpr void for_each_provider(Visit&& visit) {
  std::apply([&](const auto&... row) { (visit(row), ...); }, kProviders);
}

/// The name of `kind`'s provider.
std::string_view provider_name(AgentProvider kind);

/// The record of `row`'s provider in `config` as its adapter takes it: blank optional texts
/// count as not given and are left out.
template <class Settings>
Settings given_settings(const AgentConfig& config, const ProviderRow<Settings>& row) {
  Settings settings = config.*row.settings;
  for (const auto& field : row.fields) {
    if (const auto* text = std::get_if<std::optional<std::string> Settings::*>(&field.member)) {
      auto& value = settings.**text;
      if (value && runtime::is_blank(*value)) value.reset();
    }
  }
  return settings;
}

}  // namespace zorvane::config
