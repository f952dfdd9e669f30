#include "provider/claude/client/claude_client.hpp"

#include <utility>

#include "provider/claude/client/arguments.hpp"

namespace zorvane::provider::claude {
namespace asio = boost::asio;

ClaudeClient::ClaudeClient(asio::any_io_executor executor, ClaudeSettings settings)
    : ProcessConversation(std::move(executor), "claude", settings.capacity),
      settings_(std::move(settings)) {}

asio::awaitable<Result<void>> ClaudeClient::respond(std::uint64_t, Json) {
  co_return Result<void>{};
}

asio::awaitable<void> ClaudeClient::run_turn(conversation::TurnStart turn,
                                             conversation::InterruptReceiver& interrupt) {
  ClaudeTurnOptions options;
  options.session_id = turn.session_id;
  options.resume = recorded_.contains(turn.session_id);
  options.model = turn.model;
  options.prompt = turn.text;
  conversation::TurnCommand command{settings_.bin, claude_arguments(settings_, options), {}};
  auto record = [this, session_id = turn.session_id](std::string_view stream, const std::string&) {
    if (stream == "stdout") recorded_.add(session_id);
  };
  co_await run_command(turn, std::move(command), interrupt, std::move(record));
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
