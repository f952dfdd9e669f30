#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "provider/kimi/items.hpp"
#include "provider/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/line_child.hpp"

namespace zorvane::provider::kimi {

inline constexpr std::string_view kTurnAlreadyRunning = "turn already running";
inline constexpr std::string_view kWorkerExited = "kimi worker exited";

/// A turn running on a worker and the id of the prompt message that started it.
struct TurnInfo {
  std::string turn_id;
  std::string prompt_id;
};

/// The turn state of one worker. A worker runs one turn at a time, so its running turn is
/// also its only prompt waiting for a reply. A turn is completed by whoever takes it out of
/// this state (the reply to its prompt, or the worker's exit), so never twice. Every
/// operation holds the lock for one short step and never waits.
class WorkerTurns {
 public:
  /// Makes `turn` the running turn and calls `announce()` in the same step, so that nothing
  /// completes the turn before it is announced. Fails with "turn already running" while
  /// another turn runs, and with "kimi worker exited" once the state is closed.
  template <class Announce>
  Result<void> begin(TurnInfo turn, Announce&& announce) {
    const std::lock_guard lock(mutex_);
    if (closed_) return Error(std::string(kWorkerExited));
    if (running_) return Error(std::string(kTurnAlreadyRunning));
    running_ = std::move(turn);
    std::forward<Announce>(announce)();
    return {};
  }

  /// The running turn, if any.
  std::optional<TurnInfo> running() const;

  /// The id of the running turn, if any.
  std::optional<std::string> running_turn_id() const;

  /// Takes the running turn out when `prompt_id` names its prompt, and returns its id: the
  /// caller completes it. Nullopt for any other id.
  std::optional<std::string> answer(std::string_view prompt_id);

  /// Closes the state for good and takes the running turn out, if any: the caller completes
  /// it. begin() fails from now on.
  std::optional<std::string> close();

  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::optional<TurnInfo> running_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
};

/// One Kimi worker process and the thread it serves. Its standard input is written only
/// through send_wire(); the tasks watching its output and exit hold it weakly, so dropping
/// the last strong reference closes its standard input, which ends a worker at rest.
class KimiWorker {
 public:
  /// A worker not yet given its process: send_wire() waits until attach().
  explicit KimiWorker(std::string thread_id);

  KimiWorker(const KimiWorker&) = delete;
  KimiWorker& operator=(const KimiWorker&) = delete;

  const std::string& thread_id() const { return thread_id_; }
  WorkerTurns& turns() { return turns_; }
  const WorkerTurns& turns() const { return turns_; }

  /// Gives the worker its process; call once.
  void attach(std::unique_ptr<runtime::LineChild> child);

  /// Writes `message` as one line; lines of concurrent writers never interleave. Nothing else
  /// waits for the writer's lock, so a write blocked on a full pipe holds up only writers.
  boost::asio::awaitable<Result<void>> send_wire(const Json& message);

  /// The item steps of an event (its params) of turn `turn_id`; each turn is read afresh.
  conversation::ItemSteps translate(const std::string& turn_id, const Json& params);

  /// The steps that end the items of turn `turn_id` still open; none for another turn.
  conversation::ItemSteps finish_items(const std::string& turn_id);

 private:
  const std::string thread_id_;
  WorkerTurns turns_;
  runtime::AsyncMutex stdin_lock_;
  runtime::AsyncLock starting_;                // holds stdin_lock_ until attach()
  std::unique_ptr<runtime::LineChild> child_;  // guarded by stdin_lock_
  std::mutex items_mutex_;
  std::optional<KimiItems> items_;  // guarded by items_mutex_: the running turn's items
};

/// True when `weak` refers to `worker` (also once `weak` has expired, it never matches anew).
bool same_worker(const std::weak_ptr<KimiWorker>& weak, const std::shared_ptr<KimiWorker>& worker);

}  // namespace zorvane::provider::kimi
