#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "provider/claude/bridge/bridge.hpp"
#include "provider/claude/claude.hpp"
#include "provider/conversation/process_client.hpp"

namespace zorvane::provider::claude {

/// The Claude Code adapter: every turn is one run of claude in print mode, and the turns of
/// a thread continue one claude session.
class ClaudeClient final : public conversation::ProcessConversation {
 public:
  ClaudeClient(boost::asio::any_io_executor executor, ClaudeSettings settings);
  /// Stops the bridge's listener.
  ~ClaudeClient() override;

  /// Makes the permission bridge, which accepts on `executor` while a turn runs; until then
  /// turns run without it.
  Result<void> start_bridge(boost::asio::any_io_executor executor);

  /// Sends the remote answer to permission prompt `id` back to claude; an unknown id is
  /// ignored. Always succeeds.
  boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override;

 private:
  boost::asio::awaitable<void> run_turn(conversation::TurnStart turn,
                                        conversation::InterruptReceiver& interrupt) override;
  std::unique_ptr<conversation::OutputTranslator> translator(
      const conversation::TurnStart& turn) const override;

  /// The sessions claude has recorded in this run. claude writes its first output line once
  /// the session is on disk, so a session counts from the first standard-output line of a
  /// run for it: a run that ended before (a start failure, an early interrupt) left nothing
  /// to resume.
  class RecordedSessions {
   public:
    bool contains(const std::string& session_id) const;
    void add(const std::string& session_id);

   private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> sessions_;  // guarded by mutex_
  };

  const ClaudeSettings settings_;
  RecordedSessions recorded_;
  std::shared_ptr<ClaudeMcpBridge> bridge_;  // set once, before the first turn
};

}  // namespace zorvane::provider::claude
