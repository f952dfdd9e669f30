#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/config/env.hpp"
#include "runtime/result.hpp"

namespace zorvane::config {

/// The stored form of AgentConfig: the values the file gives, over the defaults. A key that is
/// absent or null in the file is absent here.
struct AgentConfigFile {
  AgentConfig values;                       ///< the file's values; the defaults elsewhere
  std::set<std::string, std::less<>> keys;  ///< the keys that have a value in the file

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
