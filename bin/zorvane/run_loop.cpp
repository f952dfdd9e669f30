#include "bin/zorvane/run_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bin/zorvane/connect_url.hpp"
#include "bin/zorvane/envelope/cipher.hpp"
#include "bin/zorvane/notify.hpp"
#include "bin/zorvane/relay/session.hpp"
#include "provider/codex/codex.hpp"

namespace zorvane::app {
namespace asio = boost::asio;

namespace {

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

/// The idle time after which the relay connection is pinged; ZORVANE_RELAY_KEEPALIVE_MS
/// shortens or lengthens it (tests use a short one).
std::chrono::milliseconds keepalive_interval() {
  if (const char* text = std::getenv("ZORVANE_RELAY_KEEPALIVE_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(15);
}

asio::awaitable<Result<std::shared_ptr<provider::ProviderClient>>> create_adapter(
    const config::AgentConfig& config) {
  auto kind = config::parse_agent_provider(config.provider);
  if (!kind) {
    write_to(stderr, "unknown provider " + config.provider + ", falling back to codex\n");
    kind = config::AgentProvider::Codex;
  }
  switch (*kind) {
    case config::AgentProvider::Codex:
      co_return co_await provider::codex::spawn_client(
          co_await asio::this_coro::executor, config.codex_bin, config.codex_home,
          config.codex_model, provider::kEventCapacity);
    case config::AgentProvider::Claude:
      co_return Error("the claude provider is not available in this build");
    case config::AgentProvider::OpenCode:
      co_return Error("the opencode provider is not available in this build");
    case config::AgentProvider::Gemini:
      co_return Error("the gemini provider is not available in this build");
    case config::AgentProvider::Kimi:
      co_return Error("the kimi provider is not available in this build");
  }
  co_return Error("unknown provider");
}

}  // namespace

asio::awaitable<Result<void>> run_agent_with_config(config::AgentConfig config,
                                                    std::filesystem::path root) {
  auto executor = co_await asio::this_coro::executor;
  write_to(stdout, "Agent ID: " + config.agent_id + "\nPairing Key: " + config.pairing_key + "\n");
  open_connect_url(executor, config);

  auto cipher =
      std::make_shared<const envelope::EnvelopeCipher>(envelope::derive_key(config.pairing_key));
  auto adapter = co_await create_adapter(config);
  if (!adapter) co_return std::move(adapter).error();

  relay::SessionInputs inputs;
  inputs.context.provider = std::move(*adapter);
  inputs.context.cipher = std::move(cipher);
  inputs.context.root = std::make_shared<const std::filesystem::path>(std::move(root));
  inputs.socket_options.keepalive_interval = keepalive_interval();
  inputs.notifier = [executor, server = config.server,
                     token = config.token](routing::Notification n) {
    asio::co_spawn(
        executor,
        [](std::string server, std::string token,
           routing::Notification n) -> asio::awaitable<void> {
          (void)co_await notify::emit_notification(std::move(server), std::move(token),
                                                   std::move(n));
        }(server, token, std::move(n)),
        asio::detached);
  };
  const std::string server = config.server;
  inputs.config = std::move(config);
  Error ended = co_await relay::run_connection_cycle(inputs);
  co_return std::move(ended)
      .wrap("cannot use the relay server URL \"" + server + "\"")
      .with_hint(
          "give the relay server's http(s) or ws(s) URL with --server or "
          "CODEX_RELAY_SERVER");
}

}  // namespace zorvane::app
