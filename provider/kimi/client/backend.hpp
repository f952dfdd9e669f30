#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "provider/conversation/approvals.hpp"
#include "provider/conversation/core.hpp"
#include "provider/kimi/client/worker.hpp"
#include "provider/kimi/kimi.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/concurrent_map.hpp"

namespace zorvane::provider::kimi {

/// A thread of this adapter; the thread id doubles as its session id.
struct ThreadState {
  std::uint64_t created_ms = 0;
};

/// Kimi keeps each thread's running turn on its worker, whose exit ends it, so the turn
/// table of the shared core stays empty.
struct NoTurnHandle {};

using Core = conversation::ConversationCore<ThreadState, NoTurnHandle>;

/// A worker's request for approval, forwarded to the remote user and not answered yet.
struct ApprovalTicket {
  std::string thread_id;
  Json rpc_id;                         ///< the id of the worker's request, as received
  std::string approval_id;             ///< the id inside the request's payload
  std::optional<std::string> turn_id;  ///< the worker's running turn when it asked
  std::weak_ptr<KimiWorker> worker;    ///< the worker that asked
};

/// What the adapter and the tasks of its workers share. Every table is safe to use from any
/// thread and holds its lock for one short step.
struct Backend {
  explicit Backend(KimiSettings settings);

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const KimiSettings settings;
  Core core;  ///< events, threads and turn ids
  /// The live worker of each thread; an entry leaves when its worker has exited.
  runtime::ConcurrentMap<std::string, std::shared_ptr<KimiWorker>> workers;
  /// One lock per thread, serialising the start of its worker.
  runtime::ConcurrentMap<std::string, std::shared_ptr<runtime::AsyncMutex>> spawn_locks;
  conversation::PendingApprovals<ApprovalTicket> approvals;

  /// The record of `thread_id`, made now when the thread is new.
  ThreadState ensure_thread(const std::string& thread_id);

  /// The lock serialising the worker starts of `thread_id`, made on first use.
  std::shared_ptr<runtime::AsyncMutex> spawn_lock(const std::string& thread_id);

  /// The worker of `thread_id` unless there is none or it has exited.
  std::shared_ptr<KimiWorker> live_worker(const std::string& thread_id) const;

  /// Removes `worker` from `workers` when it is still its thread's entry.
  void remove_worker(const std::shared_ptr<KimiWorker>& worker);
};

}  // namespace zorvane::provider::kimi
