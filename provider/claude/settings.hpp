#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "provider/setting_field.hpp"

namespace zorvane::provider::claude {

/// The provider's name: in its events and messages, and the value that selects it.
inline constexpr std::string_view kProvider = "claude";

/// The settings of the Claude Code adapter.
struct ClaudeSettings {
  std::string bin = "claude";                  ///< the executable; looked up on PATH without a '/'
  std::optional<std::string> model;            ///< "--model" when the turn names none
  std::optional<std::string> agent;            ///< "--agent"
  std::optional<std::string> permission_mode;  ///< "--permission-mode"
  std::optional<std::string> settings;         ///< "--settings"
  std::size_t capacity = kEventCapacity;       ///< the event channel's capacity (at least 16)
  /// The executable Claude Code starts as "<mcp_command> mcp" for permission prompts; empty:
  /// this executable.
  std::string mcp_command;

  bool operator==(const ClaudeSettings&) const = default;
};

/// How the agent's configuration reads ClaudeSettings, in the configuration file's order.
inline constexpr SettingField<ClaudeSettings> kSettingFields[] = {
    {.key = "claude_bin",
     .member = &ClaudeSettings::bin,
     .env = {"CLAUDE_BIN"},
     .options = {"--claude-bin"},
     .value_name = "<path>"},
    {.key = "claude_model",
     .member = &ClaudeSettings::model,
     .env = {"CLAUDE_MODEL"},
     .options = {"--claude-model"},
     .value_name = "<model>"},
    {.key = "claude_agent",
     .member = &ClaudeSettings::agent,
     .env = {"CLAUDE_AGENT"},
     .options = {"--claude-agent"},
     .value_name = "<agent>"},
    {.key = "claude_permission_mode",
     .member = &ClaudeSettings::permission_mode,
     .env = {"CLAUDE_PERMISSION_MODE"},
     .options = {"--claude-permission-mode"},
     .value_name = "<mode>"},
    {.key = "claude_settings",
     .member = &ClaudeSettings::settings,
     .env = {"CLAUDE_SETTINGS"},
     .options = {"--claude-settings"},
     .value_name = "<file-or-json>"},
};

}  // namespace zorvane::provider::claude
