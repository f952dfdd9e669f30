#include "bin/zorvane/config/agent_config.hpp"

#include <charconv>
#include <string>
#include <type_traits>
#include <utility>

#include "bin/zorvane/config/config_file.hpp"
#include "bin/zorvane/config/fields.hpp"
#include "bin/zorvane/config/identity.hpp"
#include "runtime/lowercase.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::config {
namespace {

AgentConfig from_file(const std::optional<AgentConfigFile>& file) {
  AgentConfig config;
  if (!file) return config;
  detail::for_each_field([&](std::string_view, auto config_member, auto file_member) {
    const auto& stored = (*file).*file_member;
    if (!stored) return;
    auto& field = config.*config_member;
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::decay_t<decltype(stored)>>) {
      field = stored;
    } else {
      field = *stored;
    }
  });
  return config;
}

using Setter = void (*)(AgentConfig&, std::string);

template <auto Member>
void assign(AgentConfig& config, std::string value) {
  config.*Member = std::move(value);
}

/// Environment variables that replace a text field when set and not blank, in the order
/// they are applied.
struct TextVariable {
  const char* name;
  Setter set;
};

constexpr TextVariable kIdentityVariables[] = {
    {"CODEX_RELAY_SERVER", &assign<&AgentConfig::server>},
    {"CODEX_RELAY_TOKEN", &assign<&AgentConfig::token>},
    {"CODEX_AGENT_ID", &assign<&AgentConfig::agent_id>},
    {"CODEX_AGENT_NAME", &assign<&AgentConfig::name>},
    {"CODEX_PAIRING_KEY", &assign<&AgentConfig::pairing_key>},
    {"CODEX_AGENT_MACHINE_ID", &assign<&AgentConfig::machine_id>},
};

constexpr TextVariable kProviderVariables[] = {
    {"CODEX_BIN", &assign<&AgentConfig::codex_bin>},
    {"CODEX_HOME", &assign<&AgentConfig::codex_home>},
    {"CODEX_MODEL", &assign<&AgentConfig::codex_model>},
    {"CLAUDE_BIN", &assign<&AgentConfig::claude_bin>},
    {"CLAUDE_MODEL", &assign<&AgentConfig::claude_model>},
    {"CLAUDE_AGENT", &assign<&AgentConfig::claude_agent>},
    {"CLAUDE_PERMISSION_MODE", &assign<&AgentConfig::claude_permission_mode>},
    {"CLAUDE_SETTINGS", &assign<&AgentConfig::claude_settings>},
    {"OPENCODE_BIN", &assign<&AgentConfig::opencode_bin>},
    {"OPENCODE_MODEL", &assign<&AgentConfig::opencode_model>},
    {"OPENCODE_AGENT", &assign<&AgentConfig::opencode_agent>},
    {"OPENCODE_ATTACH", &assign<&AgentConfig::opencode_attach>},
    {"OPENCODE_HOST", &assign<&AgentConfig::opencode_host>},
};

constexpr TextVariable kLateProviderVariables[] = {
    {"OPENCODE_SERVER_USERNAME", &assign<&AgentConfig::opencode_username>},
    {"OPENCODE_SERVER_PASSWORD", &assign<&AgentConfig::opencode_password>},
    {"GEMINI_BIN", &assign<&AgentConfig::gemini_bin>},
    {"GEMINI_MODEL", &assign<&AgentConfig::gemini_model>},
    {"GEMINI_APPROVAL_MODE", &assign<&AgentConfig::gemini_approval_mode>},
};

constexpr TextVariable kKimiVariables[] = {
    {"KIMI_BIN", &assign<&AgentConfig::kimi_bin>},
    {"KIMI_MODEL", &assign<&AgentConfig::kimi_model>},
    {"KIMI_AGENT", &assign<&AgentConfig::kimi_agent>},
    {"KIMI_CONFIG_FILE", &assign<&AgentConfig::kimi_config_file>},
};

template <std::size_t N>
void apply_text_variables(AgentConfig& config, const EnvLookup& env,
                          const TextVariable (&variables)[N]) {
  for (const auto& variable : variables) {
    if (auto value = env(variable.name); value && !runtime::is_blank(*value)) {
      variable.set(config, std::move(*value));
    }
  }
}

/// A whole positive number of milliseconds in decimal; nothing else.
std::optional<std::chrono::milliseconds> parse_positive_millis(std::string_view text) {
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<std::uint64_t> parse_positive_count(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

/// Applies the environment in its fixed order; later variables win over earlier ones.
void apply_environment(AgentConfig& config, const EnvLookup& env) {
  apply_text_variables(config, env, kIdentityVariables);
  if (auto value = env("ZORVANE_OPEN_BROWSER"); value && !runtime::is_blank(*value)) {
    config.open_browser = parse_bool(*value);
  }
  if (auto value = env("ZORVANE_NO_OPEN"); value && parse_bool(*value)) {
    config.open_browser = false;
  }
  auto provider = env("ZORVANE_PROVIDER");
  if (!provider) provider = env("CODEX_PROVIDER");
  if (provider && !runtime::is_blank(*provider)) config.provider = std::move(*provider);
  apply_text_variables(config, env, kProviderVariables);
  if (auto value = env("OPENCODE_PORT"); value && !runtime::is_blank(*value)) {
    if (auto port = parse_port(runtime::trim(*value))) config.opencode_port = port;
  }
  apply_text_variables(config, env, kLateProviderVariables);
  if (auto value = env("GEMINI_YOLO"); value && !runtime::is_blank(*value)) {
    config.gemini_yolo = parse_bool(*value);
  }
  apply_text_variables(config, env, kKimiVariables);
  if (auto value = env("ZORVANE_RELAY_KEEPALIVE_MS")) {
    if (auto ms = parse_positive_millis(runtime::trim(*value))) config.relay_keepalive = *ms;
  }
  if (auto value = env("ZORVANE_RELAY_QUEUE_BYTES")) {
    if (auto n = parse_positive_count(runtime::trim(*value))) config.relay_queue_bytes = *n;
  }
}

struct ValueOption {
  std::string_view name;
  Setter set;
  /// The value is a secret, hidden from the process's command line once read.
  bool secret = false;
};

constexpr ValueOption kValueOptions[] = {
    {"--server", &assign<&AgentConfig::server>},
    {"--token", &assign<&AgentConfig::token>, true},
    {"--agent-id", &assign<&AgentConfig::agent_id>},
    {"--name", &assign<&AgentConfig::name>},
    {"--pairing-key", &assign<&AgentConfig::pairing_key>, true},
    {"--machine-id", &assign<&AgentConfig::machine_id>},
    {"--provider", &assign<&AgentConfig::provider>},
    {"--codex-bin", &assign<&AgentConfig::codex_bin>},
    {"--codex-home", &assign<&AgentConfig::codex_home>},
    {"--codex-model", &assign<&AgentConfig::codex_model>},
    {"--claude-bin", &assign<&AgentConfig::claude_bin>},
    {"--claude-model", &assign<&AgentConfig::claude_model>},
    {"--claude-agent", &assign<&AgentConfig::claude_agent>},
    {"--claude-permission-mode", &assign<&AgentConfig::claude_permission_mode>},
    {"--claude-settings", &assign<&AgentConfig::claude_settings>},
    {"--opencode-bin", &assign<&AgentConfig::opencode_bin>},
    {"--opencode-model", &assign<&AgentConfig::opencode_model>},
    {"--opencode-agent", &assign<&AgentConfig::opencode_agent>},
    {"--opencode-attach", &assign<&AgentConfig::opencode_attach>},
    {"--opencode-url", &assign<&AgentConfig::opencode_attach>},
    {"--opencode-host", &assign<&AgentConfig::opencode_host>},
    {"--opencode-port",
     [](AgentConfig& config, std::string value) {
       if (auto port = parse_port(value)) config.opencode_port = port;
     }},
    {"--opencode-username", &assign<&AgentConfig::opencode_username>},
    {"--opencode-password", &assign<&AgentConfig::opencode_password>, true},
    {"--gemini-bin", &assign<&AgentConfig::gemini_bin>},
    {"--gemini-model", &assign<&AgentConfig::gemini_model>},
    {"--gemini-approval-mode", &assign<&AgentConfig::gemini_approval_mode>},
    {"--kimi-bin", &assign<&AgentConfig::kimi_bin>},
    {"--kimi-model", &assign<&AgentConfig::kimi_model>},
    {"--kimi-agent", &assign<&AgentConfig::kimi_agent>},
    {"--kimi-config-file", &assign<&AgentConfig::kimi_config_file>},
};

struct FlagOption {
  std::string_view name;
  void (*apply)(AgentConfig&);
};

constexpr FlagOption kFlagOptions[] = {
    {"--open", [](AgentConfig& c) { c.open_browser = true; }},
    {"--no-open", [](AgentConfig& c) { c.open_browser = false; }},
    {"-cd", [](AgentConfig& c) { c.provider = "codex"; }},
    {"--codex", [](AgentConfig& c) { c.provider = "codex"; }},
    {"-cc", [](AgentConfig& c) { c.provider = "claude"; }},
    {"--claude", [](AgentConfig& c) { c.provider = "claude"; }},
    {"-oc", [](AgentConfig& c) { c.provider = "opencode"; }},
    {"--opencode", [](AgentConfig& c) { c.provider = "opencode"; }},
    {"-gm", [](AgentConfig& c) { c.provider = "gemini"; }},
    {"--gemini", [](AgentConfig& c) { c.provider = "gemini"; }},
    {"-km", [](AgentConfig& c) { c.provider = "kimi"; }},
    {"--kimi", [](AgentConfig& c) { c.provider = "kimi"; }},
    {"--gemini-yolo", [](AgentConfig& c) { c.gemini_yolo = true; }},
    {"--gemini-no-yolo", [](AgentConfig& c) { c.gemini_yolo = false; }},
};

/// Walks the arguments from first to last, calling `on_value(option, position of its value)`
/// and `on_flag(flag)`; a value option takes the next argument, whatever it is, and is
/// ignored when it is the last one.
template <class OnValue, class OnFlag>
void walk_arguments(const std::vector<std::string>& args, OnValue on_value, OnFlag on_flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool matched = false;
    for (const auto& option : kValueOptions) {
      if (arg != option.name) continue;
      matched = true;
      if (i + 1 < args.size()) on_value(option, ++i);
      break;
    }
    if (matched) continue;
    for (const auto& flag : kFlagOptions) {
      if (arg == flag.name) {
        on_flag(flag);
        break;
      }
    }
  }
}

void apply_arguments(AgentConfig& config, const std::vector<std::string>& args) {
  walk_arguments(
      args, [&](const ValueOption& option, std::size_t at) { option.set(config, args[at]); },
      [&](const FlagOption& flag) { flag.apply(config); });
}

}  // namespace

bool parse_bool(std::string_view text) {
  const std::string word = runtime::to_lower(runtime::trim(text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::optional<AgentProvider> parse_agent_provider(std::string_view text) {
  const std::string name = runtime::to_lower(runtime::trim(text));
  if (name == "codex") return AgentProvider::Codex;
  if (name == "claude" || name == "claude-code" || name == "claude_code") {
    return AgentProvider::Claude;
  }
  if (name == "opencode" || name == "open-code" || name == "open_code") {
    return AgentProvider::OpenCode;
  }
  if (name == "gemini" || name == "gemini-cli" || name == "gemini_cli") {
    return AgentProvider::Gemini;
  }
  if (name == "kimi" || name == "kimi-cli" || name == "kimi_cli") return AgentProvider::Kimi;
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::size_t> secret_argument_positions(const std::vector<std::string>& args) {
  std::vector<std::size_t> out;
  walk_arguments(
      args,
      [&](const ValueOption& option, std::size_t at) {
        if (option.secret) out.push_back(at);
      },
      [](const FlagOption&) {});
  return out;
}

Result<AgentConfig> from_env_args_with(const std::vector<std::string>& args, bool require_token,
                                       const EnvLookup& env) {
  AgentConfig config = from_file(load_config_file(env));
  apply_environment(config, env);
  apply_arguments(config, args);
  ensure_ids(config);
  if (require_token && runtime::is_blank(config.token)) {
    return Error("missing --token (or CODEX_RELAY_TOKEN)");
  }
  return config;
}

Result<AgentConfig> from_env_args_with(const std::vector<std::string>& args, bool require_token) {
  return from_env_args_with(args, require_token, &process_env);
}

}  // namespace zorvane::config
