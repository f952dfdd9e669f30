#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/config/env.hpp"
#include "runtime/result.hpp"

namespace zorvane::config {

/// The stored form of AgentConfig: every field optional, absent written as null.
struct AgentConfigFile {
  std::optional<std::string> server, token, agent_id, name, pairing_key, machine_id;
  std::optional<bool> open_browser;
  std::optional<std::string> provider, codex_bin, codex_home, codex_model;
  std::optional<std::string> claude_bin, claude_model, claude_agent, claude_permission_mode,
      claude_settings;
  std::optional<std::string> opencode_bin, opencode_model, opencode_agent, opencode_attach,
      opencode_host;
  std::optional<std::uint16_t> opencode_port;
  std::optional<std::string> opencode_username, opencode_password;
  std::optional<std::string> gemini_bin, gemini_model, gemini_approval_mode;
  std::optional<bool> gemini_yolo;
  std::optional<std::string> kimi_bin, kimi_model, kimi_agent, kimi_config_file;

  bool operator==(const AgentConfigFile&) const = default;
};

/// The configuration file's path: CODEX_AGENT_CONFIG when set and not blank, else
/// $HOME (or $USERPROFILE)/.zorvane/config.json; std::nullopt when neither is set.
std::optional<std::filesystem::path> config_file_path();
std::optional<std::filesystem::path> config_file_path(const EnvLookup& env);

/// Parses the file's text; std::nullopt for anything that is not exactly the stored shape.
std::optional<AgentConfigFile> parse_config_file(std::string_view text);

/// Reads and parses the file; std::nullopt on any problem, without a word.
std::optional<AgentConfigFile> load_config_file();
std::optional<AgentConfigFile> load_config_file(const EnvLookup& env);

/// The file's exact text for `config`: pretty-printed, keys in table order, no final newline.
std::string render_config_file(const AgentConfig& config);

/// Writes the file atomically with owner-only permissions from its first byte: a
/// temporary file beside it is written, flushed and renamed over it. Error messages name
/// the path only, never a value of the configuration.
Result<void> save_config_file(const AgentConfig& config);
Result<void> save_config_file(const AgentConfig& config, const EnvLookup& env);

}  // namespace zorvane::config
