#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/zorvane/config/env.hpp"
#include "provider/claude/settings.hpp"
#include "provider/codex/settings.hpp"
#include "provider/gemini/settings.hpp"
#include "provider/kimi/settings.hpp"
#include "provider/opencode/settings.hpp"
#include "runtime/limits.hpp"
#include "runtime/result.hpp"

namespace zorvane::config {

/// The relay server used when neither the file, the environment nor the arguments name one.
inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:8787";

/// The effective configuration of one run: built once, read-only afterwards. The agent's own
/// settings come first, then each provider's record (see providers.hpp). Values are stored
/// exactly as received; only emptiness tests look at trimmed text, and a provider's record
/// reaches its adapter through given_settings(), without its blank texts.
struct AgentConfig {
  std::string server{kDefaultServer};
  std::string token;
  std::string agent_id;
  std::string name;
  std::string pairing_key;
  std::string machine_id;
  bool open_browser = true;
  std::string provider = "codex";
  /// What the agent keeps of its messages for consoles that reconnect: at most this many
  /// messages, bytes of sealed text and seconds (none: 10 000, 8 MiB, 600).
  std::optional<std::uint64_t> replay_events;
  std::optional<std::uint64_t> replay_bytes;
  std::optional<std::uint64_t> replay_seconds;
  zorvane::provider::codex::CodexSettings codex;
  zorvane::provider::claude::ClaudeSettings claude;
  zorvane::provider::opencode::OpenCodeSettings opencode;
  zorvane::provider::gemini::GeminiSettings gemini;
  zorvane::provider::kimi::KimiSettings kimi;

  // Settings below are taken from the environment only and never stored in the file.

  /// Idle time after which the relay connection is pinged ("ZORVANE_RELAY_KEEPALIVE_MS", a
  /// positive number of milliseconds); a relay silent for twice as long, or a write to it that
  /// makes no progress for twice as long, counts as gone.
  std::chrono::milliseconds relay_keepalive{std::chrono::seconds(5)};
  /// The most bytes of messages a relay connection holds for sending
  /// ("ZORVANE_RELAY_QUEUE_BYTES", a positive number); a relay that lets more pile up is left.
  std::uint64_t relay_queue_bytes = runtime::kOutboxBytes;

  bool operator==(const AgentConfig&) const = default;
};

enum class AgentProvider { Codex, Claude, OpenCode, Gemini, Kimi };

/// True when `text`, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool parse_bool(std::string_view text);

/// Maps a provider name (trimmed, any letter case, with its aliases) to its kind.
std::optional<AgentProvider> parse_agent_provider(std::string_view text);

/// Builds the effective configuration from the configuration file, the process
/// environment and `args` (the arguments without the program name), in that order of
/// precedence; fills in missing identities. Fails only when `require_token` is set and
/// no token is configured. Writes nothing.
Result<AgentConfig> from_env_args_with(const std::vector<std::string>& args, bool require_token);

/// As above, reading environment variables (including the file's location) through `env`.
Result<AgentConfig> from_env_args_with(const std::vector<std::string>& args, bool require_token,
                                       const EnvLookup& env);

/// The positions in `args` of the values that from_env_args_with reads for the options
/// carrying secrets ("--token", "--pairing-key", "--opencode-password": every field marked
/// secret).
std::vector<std::size_t> secret_argument_positions(const std::vector<std::string>& args);

/// Reads a decimal unsigned 16-bit number with an optional leading "+"; nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace zorvane::config
