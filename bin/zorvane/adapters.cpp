#include "bin/zorvane/adapters.hpp"

#include <array>
#include <string>

#include "provider/claude/claude.hpp"
#include "provider/codex/codex.hpp"
#include "provider/gemini/gemini.hpp"
#include "provider/kimi/kimi.hpp"
#include "provider/opencode/opencode.hpp"

namespace zorvane::app {
namespace asio = boost::asio;
using config::AgentConfig;
using config::AgentProvider;
using provider::ProviderClient;

namespace {

asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_codex(
    asio::any_io_executor executor, const AgentConfig& config) {
  provider::codex::CodexSettings settings{config.codex_bin, config.codex_home, config.codex_model,
                                          provider::kEventCapacity};
  co_return co_await provider::codex::spawn_client(std::move(executor), std::move(settings));
}

asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_kimi(asio::any_io_executor,
                                                                     const AgentConfig& config) {
  provider::kimi::KimiInstanceConfig settings{config.kimi_bin, config.kimi_model, config.kimi_agent,
                                              config.kimi_config_file, provider::kEventCapacity};
  co_return provider::kimi::create_client(std::move(settings));
}

asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_claude(
    asio::any_io_executor executor, const AgentConfig& config) {
  provider::claude::ClaudeSettings settings{config.claude_bin,
                                            config.claude_model,
                                            config.claude_agent,
                                            config.claude_permission_mode,
                                            config.claude_settings,
                                            provider::kEventCapacity,
                                            {}};
  co_return provider::claude::create_client(std::move(executor), std::move(settings));
}

asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_gemini(
    asio::any_io_executor executor, const AgentConfig& config) {
  provider::gemini::GeminiSettings settings{config.gemini_bin, config.gemini_model,
                                            config.gemini_approval_mode, config.gemini_yolo,
                                            provider::kEventCapacity};
  co_return provider::gemini::create_client(std::move(executor), std::move(settings));
}

asio::awaitable<Result<std::shared_ptr<ProviderClient>>> create_opencode(
    asio::any_io_executor executor, const AgentConfig& config) {
  provider::opencode::OpenCodeSettings settings;
  settings.bin = config.opencode_bin;
  settings.model = config.opencode_model;
  settings.agent = config.opencode_agent;
  settings.attach_url = config.opencode_attach;
  settings.host = config.opencode_host;
  settings.port = config.opencode_port;
  settings.username = config.opencode_username;
  settings.password = config.opencode_password;
  settings.capacity = provider::kEventCapacity;
  co_return co_await provider::opencode::spawn_client(std::move(executor), std::move(settings));
}

constexpr std::string_view kCodex = "codex";
constexpr std::string_view kClaude = "claude";
constexpr std::string_view kOpenCode = "opencode";
constexpr std::string_view kGemini = "gemini";
constexpr std::string_view kKimi = "kimi";

constexpr std::array<AdapterRow, 5> kTable{{
    {AgentProvider::Codex, kCodex, &create_codex},
    {AgentProvider::Claude, kClaude, &create_claude},
    {AgentProvider::OpenCode, kOpenCode, &create_opencode},
    {AgentProvider::Gemini, kGemini, &create_gemini},
    {AgentProvider::Kimi, kKimi, &create_kimi},
}};

constexpr bool rows_follow_the_enumeration() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_enumeration(), "row i of the adapter table is AgentProvider i");

}  // namespace

std::span<const AdapterRow> adapter_table() {
  return kTable;
}

const AdapterRow& adapter_row(AgentProvider kind) {
  return kTable.at(static_cast<std::size_t>(kind));
}

}  // namespace zorvane::app
