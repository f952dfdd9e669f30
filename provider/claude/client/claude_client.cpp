/*
 * Runs each turn of a thread as one claude process. run_turn decides whether the session resumes,
 * keeps the bridge listening and writes the turn's MCP config file. It then builds claude's
 * arguments and hands the command to the shared process runner, with ClaudeItems translating the
 * output. respond() passes answers to permission prompts back through the bridge.
 */
#include "provider/claude/client/claude_client.hpp"

#include <optional>
#include <utility>

#include "provider/claude/client/arguments.hpp"
#include "provider/claude/client/mcp_config_file.hpp"
#include "provider/claude/items.hpp"

namespace zorvane::provider::claude {
namespace asio = boost::asio;

ClaudeClient::ClaudeClient(asio::any_io_executor executor, ClaudeSettings settings)
    : ProcessConversation(std::move(executor), std::string(kProvider), settings.capacity),
      settings_(std::move(settings)) {}

// stop() only closes the listener; the bridge's tasks keep their own shared pointers to it and may
// outlive the client.
ClaudeClient::~ClaudeClient() {
  if (bridge_) bridge_->stop();
}

Result<void> ClaudeClient::start_bridge(asio::any_io_executor executor) {
  auto bridge = ClaudeMcpBridge::start(std::move(executor), settings_.mcp_command, core().events());
  if (!bridge.ok()) return std::move(bridge).error();
  bridge_ = std::move(*bridge);
  return {};
}

asio::awaitable<Result<void>> ClaudeClient::respond(std::uint64_t id, Json result) {
  if (bridge_) bridge_->resolve(id, result);
  co_return Result<void>{};
}

asio::awaitable<void> ClaudeClient::run_turn(conversation::TurnStart turn,
                                             conversation::InterruptReceiver& interrupt) {
  ClaudeTurnOptions options;
  options.session_id = turn.session_id;
  // A session counts as recorded only after an earlier run printed a standard-output line for it.
  // A first turn, or one whose earlier run failed before any output, starts a fresh
  // "--session-id".
  options.resume = recorded_.contains(turn.session_id);
  options.model = turn.model;
  // The bridge listens, and the file lives, until the turn has ended, whichever way it ends.
  std::optional<ClaudeMcpBridge::Listening> listening;
  std::optional<McpConfigFile> mcp_config;
  if (bridge_) {
    auto opened = bridge_->listen();
    if (opened.ok()) listening.emplace(std::move(*opened));
    // A listen failure is carried into `written`, so one error path reports both kinds of failure.
    // The turn then runs without permission arguments rather than being aborted.
    auto written =
        opened.ok() ? McpConfigFile::write(bridge_->build_mcp_config(turn.thread_id, turn.turn_id))
                    : Result<McpConfigFile>(std::move(opened).error());
    if (written.ok()) {
      mcp_config.emplace(std::move(*written));
      options.permission_args = {"--mcp-config", mcp_config->path().string(),
                                 "--permission-prompt-tool", ClaudeMcpBridge::permission_tool()};
    } else {
      (void)core().emit_error_event(turn.thread_id, turn.turn_id,
                                    "failed to configure claude MCP: " + written.error().message());
    }
  }
  conversation::TurnCommand command{settings_.bin, claude_arguments(settings_, options), {}};
  command.prompt = turn.text;
  // Each stdout line adds the session again, which the set ignores after the first time; the
  // line's text is never read.
  auto record = [this, session_id = turn.session_id](std::string_view stream, const std::string&) {
    if (stream == "stdout") recorded_.add(session_id);
  };
  co_await run_command(turn, std::move(command), interrupt, std::move(record));
}

std::unique_ptr<conversation::OutputTranslator> ClaudeClient::translator(
    const conversation::TurnStart& turn) const {
  return std::make_unique<ClaudeItems>(turn.turn_id);
}

bool ClaudeClient::RecordedSessions::contains(const std::string& session_id) const {
  const std::lock_guard lock(mutex_);
  return sessions_.contains(session_id);
}

void ClaudeClient::RecordedSessions::add(const std::string& session_id) {
  const std::lock_guard lock(mutex_);
  sessions_.insert(session_id);
}

}  // namespace zorvane::provider::claude
