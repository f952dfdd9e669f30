#pragma once

#include <string_view>
#include <variant>

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/config/providers.hpp"
#include "provider/setting_field.hpp"

namespace zorvane::config::detail {

/// The agent's own settings, in the configuration file's order. "ZORVANE_NO_OPEN", which can
/// only clear `open_browser`, is read beside this table (see apply_environment).
inline constexpr provider::SettingField<AgentConfig> kAgentFields[] = {
    {.key = "server",
     .member = &AgentConfig::server,
     .env = {"CODEX_RELAY_SERVER"},
     .options = {"--server"}},
    {.key = "token",
     .member = &AgentConfig::token,
     .env = {"CODEX_RELAY_TOKEN"},
     .options = {"--token"},
     .secret = true},
    {.key = "agent_id",
     .member = &AgentConfig::agent_id,
     .env = {"CODEX_AGENT_ID"},
     .options = {"--agent-id"}},
    {.key = "name",
     .member = &AgentConfig::name,
     .env = {"CODEX_AGENT_NAME"},
     .options = {"--name"}},
    {.key = "pairing_key",
     .member = &AgentConfig::pairing_key,
     .env = {"CODEX_PAIRING_KEY"},
     .options = {"--pairing-key"},
     .secret = true},
    {.key = "machine_id",
     .member = &AgentConfig::machine_id,
     .env = {"CODEX_AGENT_MACHINE_ID"},
     .options = {"--machine-id"}},
    {.key = "open_browser",
     .member = &AgentConfig::open_browser,
     .env = {"ZORVANE_OPEN_BROWSER"},
     .options = {"--open", "--no-open"}},
    {.key = "provider",
     .member = &AgentConfig::provider,
     .env = {"ZORVANE_PROVIDER", "CODEX_PROVIDER"},
     .options = {"--provider"}},
    {.key = "replay_events",
     .member = &AgentConfig::replay_events,
     .env = {"ZORVANE_REPLAY_EVENTS"},
     .options = {"--replay-events"}},
    {.key = "replay_bytes",
     .member = &AgentConfig::replay_bytes,
     .env = {"ZORVANE_REPLAY_BYTES"},
     .options = {"--replay-bytes"}},
    {.key = "replay_seconds",
     .member = &AgentConfig::replay_seconds,
     .env = {"ZORVANE_REPLAY_SECONDS"},
     .options = {"--replay-seconds"}},
};

/// Calls `visit(field, record)` for every field of the configuration file, in its order: the
/// agent's own fields with `config` itself as the record, then each provider's fields with
/// its settings in `config`. `Config` is AgentConfig or const AgentConfig.
template <class Config, class Visit>
void for_each_field(Config& config, Visit&& visit) {
  for (const auto& field : kAgentFields) visit(field, config);
  for_each_provider([&](const auto& row) {
    for (const auto& field : row.fields) visit(field, config.*row.settings);
  });
}

/// Calls `use(value)` with the member of `record` that `field` names.
template <class Settings, class Record, class Use>
void with_value(const provider::SettingField<Settings>& field, Record& record, Use&& use) {
  std::visit([&](auto member) { use(record.*member); }, field.member);
}

}  // namespace zorvane::config::detail
