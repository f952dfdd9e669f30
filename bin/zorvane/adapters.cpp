#include "bin/zorvane/adapters.hpp"

#include <array>
#include <string>

#include "provider/codex/codex.hpp"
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

/// The factory of a provider whose adapter is not part of this build.
template <const std::string_view& Name>
asio::awaitable<Result<std::shared_ptr<ProviderClient>>> not_available(asio::any_io_executor,
                                                                       const AgentConfig&) {
  co_return Error("the " + std::string(Name) + " provider is not available in this build");
}

constexpr std::string_view kCodex = "codex";
constexpr std::string_view kClaude = "claude";
constexpr std::string_view kOpenCode = "opencode";
constexpr std::string_view kGemini = "gemini";
constexpr std::string_view kKimi = "kimi";

constexpr std::array<AdapterRow, 5> kTable{{
    {AgentProvider::Codex, kCodex, &create_codex},
    {AgentProvider::Claude, kClaude, &not_available<kClaude>},
    {AgentProvider::OpenCode, kOpenCode, &create_opencode},
    {AgentProvider::Gemini, kGemini, &not_available<kGemini>},
    {AgentProvider::Kimi, kKimi, &not_available<kKimi>},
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
