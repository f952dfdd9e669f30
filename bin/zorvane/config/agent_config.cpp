#include "bin/zorvane/config/agent_config.hpp"

#include <array>
#include <charconv>
#include <string>
#include <type_traits>
#include <utility>

#include "bin/zorvane/config/config_file.hpp"
#include "bin/zorvane/config/fields.hpp"
#include "bin/zorvane/config/identity.hpp"
#include "bin/zorvane/config/providers.hpp"
#include "runtime/lowercase.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::config {
namespace {

template <class T>
constexpr bool kIsPort = std::is_same_v<T, std::optional<std::uint16_t>>;
template <class T>
constexpr bool kIsCount = std::is_same_v<T, std::optional<std::uint64_t>>;

/// A whole positive number in decimal; nothing else.
std::optional<std::uint64_t> parse_positive_count(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

/// Stores the text of an environment variable that is set and not blank into `value`.
template <class T>
void read_variable(T& value, std::string text) {
  if constexpr (std::is_same_v<T, bool>) {
    value = parse_bool(text);
  } else if constexpr (kIsPort<T>) {
    if (auto port = parse_port(runtime::trim(text))) value = port;
  } else if constexpr (kIsCount<T>) {
    if (auto n = parse_positive_count(runtime::trim(text))) value = n;
  } else {
    value = std::move(text);
  }
}

/// Stores an option's argument into `value`; a port or count that does not parse leaves it.
template <class T>
void read_argument(T& value, const std::string& text) {
  if constexpr (kIsPort<T>) {
    if (auto port = parse_port(text)) value = port;
  } else if constexpr (kIsCount<T>) {
    if (auto n = parse_positive_count(text)) value = n;
  } else if constexpr (!std::is_same_v<T, bool>) {  // a switch takes no argument
    value = text;
  }
}

/// The value of the first of `names` that is set.
std::optional<std::string> first_set(const std::array<std::string_view, 2>& names,
                                     const EnvLookup& env) {
  for (const std::string_view name : names) {
    if (name.empty()) break;
    if (auto value = env(std::string(name))) return value;
  }
  return std::nullopt;
}

/// A whole positive number of milliseconds in decimal; nothing else.
std::optional<std::chrono::milliseconds> parse_positive_millis(std::string_view text) {
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

/// Applies the environment in the fields' order; a blank value counts as unset.
void apply_environment(AgentConfig& config, const EnvLookup& env) {
  detail::for_each_field(config, [&](const auto& field, auto& record) {
    auto value = first_set(field.env, env);
    if (!value || runtime::is_blank(*value)) return;
    detail::with_value(field, record,
                       [&](auto& member) { read_variable(member, std::move(*value)); });
  });
  // Applied after ZORVANE_OPEN_BROWSER: either one set to a yes-word keeps the browser closed.
  if (auto value = env("ZORVANE_NO_OPEN"); value && parse_bool(*value)) {
    config.open_browser = false;
  }
  if (auto value = env("ZORVANE_RELAY_KEEPALIVE_MS")) {
    if (auto ms = parse_positive_millis(runtime::trim(*value))) config.relay_keepalive = *ms;
  }
  if (auto value = env("ZORVANE_RELAY_QUEUE_BYTES")) {
    if (auto n = parse_positive_count(runtime::trim(*value))) config.relay_queue_bytes = *n;
  }
}

constexpr bool rows_follow_the_enumeration() {
  std::size_t next = 0;
  bool in_order = true;
  for_each_provider([&](const auto& row) {
    in_order = in_order && static_cast<std::size_t>(row.kind) == next++;
  });
  return in_order;
}
static_assert(rows_follow_the_enumeration(), "row i of kProviders is AgentProvider i");

bool is_long_option_of(std::string_view arg, std::string_view name) {
  return arg.size() == name.size() + 2 && arg.starts_with("--") && arg.substr(2) == name;
}

/// Walks the arguments from first to last over the fields of `config`: calls
/// `on_value(field, record, position of its value)` for a value option, `on_switch(field,
/// record, on)` for a switch's option and `on_provider(name)` for a provider's option. A value
/// option takes the next argument, whatever it is, and is ignored when it is the last one;
/// any other argument is ignored.
template <class Config, class OnValue, class OnSwitch, class OnProvider>
void walk_arguments(const std::vector<std::string>& args, Config& config, OnValue on_value,
                    OnSwitch on_switch, OnProvider on_provider) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool matched = false;
    std::size_t value_at = 0;
    detail::for_each_field(config, [&](const auto& field, auto& record) {
      if (matched) return;
      if (field.is_switch()) {
        if (arg == field.options[0] || arg == field.options[1]) {
          matched = true;
          on_switch(field, record, arg == field.options[0]);
        }
        return;
      }
      for (const std::string_view option : field.options) {
        if (option.empty() || arg != option) continue;
        matched = true;
        if (i + 1 < args.size()) on_value(field, record, value_at = i + 1);
        return;
      }
    });
    if (value_at != 0) {
      i = value_at;
      continue;
    }
    if (matched) continue;
    for_each_provider([&](const auto& row) {
      if (!matched && (arg == row.flag || is_long_option_of(arg, row.name))) {
        matched = true;
        on_provider(row.name);
      }
    });
  }
}

void apply_arguments(AgentConfig& config, const std::vector<std::string>& args) {
  walk_arguments(
      args, config,
      [&](const auto& field, auto& record, std::size_t at) {
        detail::with_value(field, record, [&](auto& member) { read_argument(member, args[at]); });
      },
      [](const auto& field, auto& record, bool on) {
        detail::with_value(field, record, [&](auto& member) {
          if constexpr (std::is_same_v<std::decay_t<decltype(member)>, bool>) member = on;
        });
      },
      [&](std::string_view name) { config.provider = std::string(name); });
}

}  // namespace

bool parse_bool(std::string_view text) {
  const std::string word = runtime::to_lower(runtime::trim(text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::optional<AgentProvider> parse_agent_provider(std::string_view text) {
  const std::string name = runtime::to_lower(runtime::trim(text));
  std::optional<AgentProvider> kind;
  for_each_provider([&](const auto& row) {
    if (name == row.name || name == row.aliases[0] || name == row.aliases[1]) {
      if (!name.empty() && !kind) kind = row.kind;
    }
  });
  return kind;
}

std::string_view provider_name(AgentProvider kind) {
  std::string_view name;
  for_each_provider([&](const auto& row) {
    if (row.kind == kind) name = row.name;
  });
  return name;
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
  const AgentConfig fields;
  walk_arguments(
      args, fields,
      [&](const auto& field, const auto&, std::size_t at) {
        if (field.secret) out.push_back(at);
      },
      [](const auto&, const auto&, bool) {}, [](std::string_view) {});
  return out;
}

Result<AgentConfig> from_env_args_with(const std::vector<std::string>& args, bool require_token,
                                       const EnvLookup& env) {
  auto file = load_config_file(env);
  AgentConfig config = file ? std::move(file->values) : AgentConfig{};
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
