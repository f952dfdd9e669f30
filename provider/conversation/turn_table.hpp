#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "provider/conversation/vocabulary.hpp"

namespace zorvane::provider::conversation {

/// The running turns of an adapter: turn id -> the adapter's handle of that turn, and
/// thread id -> the id of the thread's running turn. A thread has at most one running turn.
template <class Handle>
class TurnTable {
 public:
  /// The id of the running turn of `thread_id`, if any.
  std::optional<std::string> active_turn(std::string_view thread_id) const {
    const std::lock_guard lock(mutex_);
    const auto it = active_.find(std::string(thread_id));
    if (it == active_.end()) return std::nullopt;
    return it->second;
  }

  /// Makes `turn_id` the running turn of `thread_id` in one step; fails with the
  /// "turn already running" error naming the turn that holds the thread.
  Result<void> register_turn(const std::string& thread_id, const std::string& turn_id,
                             Handle handle) {
    const std::lock_guard lock(mutex_);
    const auto [active, inserted] = active_.try_emplace(thread_id, turn_id);
    if (!inserted) return turn_already_running(thread_id, active->second);
    turns_.insert_or_assign(turn_id, std::move(handle));
    return {};
  }

  /// True while `turn_id` is registered.
  bool contains(std::string_view turn_id) const {
    const std::lock_guard lock(mutex_);
    return turns_.contains(std::string(turn_id));
  }

  /// Calls `f(handle)` under the table's lock when `turn_id` is registered, and says
  /// whether it was; `f` must be short, must not wait and must not use this table.
  template <class F>
  bool with_turn(std::string_view turn_id, F&& f) {
    const std::lock_guard lock(mutex_);
    const auto it = turns_.find(std::string(turn_id));
    if (it == turns_.end()) return false;
    std::invoke(std::forward<F>(f), it->second);
    return true;
  }

  /// The thread whose running turn is `turn_id`, if any.
  std::optional<std::string> thread_of(std::string_view turn_id) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [thread_id, running] : active_) {
      if (running == turn_id) return thread_id;
    }
    return std::nullopt;
  }

  /// The turn a "turn/interrupt" means: the string "turnId", else the running turn of the
  /// string "threadId", else Error("turnId or threadId required").
  Result<std::string> interrupt_target(const Json& params) const {
    if (auto turn_id = runtime::string_param(params, "turnId")) return std::move(*turn_id);
    if (auto thread_id = runtime::string_param(params, "threadId")) {
      if (auto running = active_turn(*thread_id)) return std::move(*running);
    }
    return Error(std::string(kTurnIdOrThreadIdRequired));
  }

  /// Forgets `turn_id`, and frees `thread_id` when it still names that turn, in one step;
  /// true only for the one call that found `turn_id` registered, so that exactly one caller
  /// ends a turn however many try. The handle is destroyed after the lock is released.
  bool finish(const std::string& thread_id, const std::string& turn_id) {
    std::optional<Handle> removed;
    {
      const std::lock_guard lock(mutex_);
      if (const auto it = turns_.find(turn_id); it != turns_.end()) {
        removed.emplace(std::move(it->second));
        turns_.erase(it);
      }
      if (const auto it = active_.find(thread_id); it != active_.end() && it->second == turn_id) {
        active_.erase(it);
      }
    }
    return removed.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Handle> turns_;  // guarded by mutex_
  // Guarded by mutex_; every turn id named here is registered in turns_.
  std::unordered_map<std::string, std::string> active_;
};

}  // namespace zorvane::provider::conversation
