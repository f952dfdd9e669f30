#pragma once

// A minimal conversation adapter built on the shared conversation code, used to test that
// code through the ProviderClient interface. Its turns run as real coroutines and end when
// the test tells them to (complete) or when they are interrupted.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provider/conversation/approvals.hpp"
#include "provider/conversation/core.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::conversation::testing {

struct ThreadState {
  std::uint64_t created_ms = 0;
  std::string session_id;
};

/// Commands for a running turn ("interrupt" or "complete:<status>"), shared by the turn's
/// handle and its task; only the task reads.
struct TurnControl {
  explicit TurnControl(runtime::BroadcastSender<std::string> s)
      : sender(std::move(s)), commands(sender.subscribe()) {}
  runtime::BroadcastSender<std::string> sender;
  runtime::BroadcastReceiver<std::string> commands;
};

struct TurnHandle {
  std::shared_ptr<TurnControl> control;
};

struct Approval {
  std::string thread_id;
  std::string turn_id;
};

using Core = ConversationCore<ThreadState, TurnHandle>;

class FakeConversationClient final : public ProviderClient {
 public:
  inline static const std::string kProvider = "fake";

  FakeConversationClient(boost::asio::any_io_executor executor, std::size_t event_capacity);

  boost::asio::awaitable<Result<Json>> call(std::string method, Json params) override;
  boost::asio::awaitable<Result<void>> notify(std::string method, Json params) override;
  /// Resolves a pending approval with a "fake/approved" event; an unknown id does nothing.
  boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) override;
  EventReceiver subscribe() override { return core_->subscribe(); }

  /// Tells a running turn to end with `status`; false when the turn is not running.
  bool complete(const std::string& turn_id, const std::string& status);

  /// Publishes a "fake/approval" server request for the turn and returns its id.
  std::uint64_t request_approval(const std::string& thread_id, const std::string& turn_id);

  /// Every turn request that reached a turn task, in the order the tasks started.
  std::vector<TurnRequest> started_turns() const;

  Core& core() { return *core_; }

 private:
  struct Started {
    mutable std::mutex mutex;
    std::vector<TurnRequest> requests;  // guarded by mutex
  };

  boost::asio::awaitable<Result<Json>> handle_turn_start(const Json& params);
  static boost::asio::awaitable<void> run_turn(std::shared_ptr<Core> core,
                                               std::shared_ptr<Started> started,
                                               TurnRequest request, std::string turn_id,
                                               std::shared_ptr<TurnControl> control);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Started> started_ = std::make_shared<Started>();
  PendingApprovals<Approval> approvals_;
};

}  // namespace zorvane::provider::conversation::testing
