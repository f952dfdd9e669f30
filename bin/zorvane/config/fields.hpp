#pragma once

#include "bin/zorvane/config/agent_config.hpp"
#include "bin/zorvane/config/config_file.hpp"

namespace zorvane::config::detail {

/// Calls `visit(key, member of AgentConfig, member of AgentConfigFile)` for the 32 fields
/// in the order of the configuration file; the key is also the field's name.
template <class Visit>
void for_each_field(Visit&& visit) {
  using C = AgentConfig;
  using F = AgentConfigFile;
  visit("server", &C::server, &F::server);
  visit("token", &C::token, &F::token);
  visit("agent_id", &C::agent_id, &F::agent_id);
  visit("name", &C::name, &F::name);
  visit("pairing_key", &C::pairing_key, &F::pairing_key);
  visit("machine_id", &C::machine_id, &F::machine_id);
  visit("open_browser", &C::open_browser, &F::open_browser);
  visit("provider", &C::provider, &F::provider);
  visit("codex_bin", &C::codex_bin, &F::codex_bin);
  visit("codex_home", &C::codex_home, &F::codex_home);
  visit("codex_model", &C::codex_model, &F::codex_model);
  visit("claude_bin", &C::claude_bin, &F::claude_bin);
  visit("claude_model", &C::claude_model, &F::claude_model);
  visit("claude_agent", &C::claude_agent, &F::claude_agent);
  visit("claude_permission_mode", &C::claude_permission_mode, &F::claude_permission_mode);
  visit("claude_settings", &C::claude_settings, &F::claude_settings);
  visit("opencode_bin", &C::opencode_bin, &F::opencode_bin);
  visit("opencode_model", &C::opencode_model, &F::opencode_model);
  visit("opencode_agent", &C::opencode_agent, &F::opencode_agent);
  visit("opencode_attach", &C::opencode_attach, &F::opencode_attach);
  visit("opencode_host", &C::opencode_host, &F::opencode_host);
  visit("opencode_port", &C::opencode_port, &F::opencode_port);
  visit("opencode_username", &C::opencode_username, &F::opencode_username);
  visit("opencode_password", &C::opencode_password, &F::opencode_password);
  visit("gemini_bin", &C::gemini_bin, &F::gemini_bin);
  visit("gemini_model", &C::gemini_model, &F::gemini_model);
  visit("gemini_approval_mode", &C::gemini_approval_mode, &F::gemini_approval_mode);
  visit("gemini_yolo", &C::gemini_yolo, &F::gemini_yolo);
  visit("kimi_bin", &C::kimi_bin, &F::kimi_bin);
  visit("kimi_model", &C::kimi_model, &F::kimi_model);
  visit("kimi_agent", &C::kimi_agent, &F::kimi_agent);
  visit("kimi_config_file", &C::kimi_config_file, &F::kimi_config_file);
}

}  // namespace zorvane::config::detail
