/*
 * Starts the agent for a loaded configuration: prints its identity, opens the connect URL, derives
 * the envelope cipher from the pairing key, creates the provider adapter, then fills SessionInputs
 * and awaits the relay connection cycle, which ends only with an error that is returned with a
 * hint.
 */
#include "bin/zorvane/run_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "bin/zorvane/adapters.hpp"
#include "bin/zorvane/config/providers.hpp"
#include "bin/zorvane/enrol/connect_url.hpp"
#include "bin/zorvane/fs/paths.hpp"
#include "bin/zorvane/notify.hpp"
#include "bin/zorvane/relay_link/session.hpp"
#include "envelope/cipher.hpp"
#include "runtime/console.hpp"

namespace zorvane::app {
namespace asio = boost::asio;

namespace {

/// What the agent tells a console about itself: its provider and working directory.
nlohmann::json agent_info(std::string_view provider, const std::filesystem::path& cwd) {
  return nlohmann::json{{"cwd", fs::path_text(cwd)}, {"provider", provider}};
}

}  // namespace

asio::awaitable<Result<void>> run_agent_with_config(config::AgentConfig config,
                                                    std::filesystem::path root) {
  auto executor = co_await asio::this_coro::executor;
  runtime::print(stdout,
                 "Agent ID: " + config.agent_id + "\nPairing Key: " + config.pairing_key + "\n");
  open_connect_url(executor, config);

  auto cipher =
      std::make_shared<const envelope::EnvelopeCipher>(envelope::derive_key(config.pairing_key));
  auto kind = config::parse_agent_provider(config.provider);
  // An unknown provider name does not stop the run; the agent carries on with codex.
  if (!kind) {
    runtime::print(stderr, "unknown provider " + config.provider + ", falling back to codex\n");
    kind = config::AgentProvider::Codex;
  }
  auto adapter = co_await create_adapter(executor, config, *kind);
  // A failed adapter ends the run before any relay connection is made.
  if (!adapter) co_return std::move(adapter).error();

  relay_link::SessionInputs inputs;
  inputs.context.provider = std::move(*adapter);
  std::error_code no_cwd;
  inputs.context.agent_info = std::make_shared<const nlohmann::json>(
      agent_info(config::provider_name(*kind), std::filesystem::current_path(no_cwd)));
  inputs.context.cipher = std::move(cipher);
  inputs.context.root = std::make_shared<const std::filesystem::path>(std::move(root));
  inputs.socket_options.keepalive_interval = config.relay_keepalive;
  inputs.outbox_bytes = config.relay_queue_bytes;
  // Each replay limit overrides its default only when configured.
  if (config.replay_events) inputs.replay_limits.messages = *config.replay_events;
  if (config.replay_bytes) inputs.replay_limits.bytes = *config.replay_bytes;
  if (config.replay_seconds) {
    // A year at most: the age is kept in milliseconds.
    constexpr std::uint64_t kYear = 365ull * 24 * 3600;
    // Example: 10,000,000,000 seconds is clamped to 31,536,000.
    inputs.replay_limits.age = std::chrono::seconds(std::min(*config.replay_seconds, kYear));
  }
  auto notifications =
      std::make_shared<notify::NotificationSender>(executor, config.server, config.token);
  // The lambda owns a shared_ptr, so the sender lives as long as the notifier does.
  inputs.notifier = [notifications](event_routing::Notification n) {
    notifications->post(std::move(n));
  };
  // Copied before config is moved into inputs, so the error below can still name the server.
  const std::string server = config.server;
  inputs.config = std::move(config);
  Error ended = co_await relay_link::run_connection_cycle(inputs);
  co_return std::move(ended)
      .wrap("cannot use the relay server URL \"" + server + "\"")
      .with_hint(
          "give the relay server's http(s) or ws(s) URL with --server or "
          "CODEX_RELAY_SERVER");
}

}  // namespace zorvane::app
