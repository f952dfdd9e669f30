#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "provider/provider.hpp"
#include "runtime/concurrent_map.hpp"
#include "runtime/oneshot.hpp"

namespace zorvane::provider::codex {

/// Requests waiting for their response, by id. Once closed (the app-server's output ended)
/// every waiting request learns that no response will come, and no request can be added:
/// add() checks the flag after inserting and close() sets it before clearing, so a request
/// racing with close() is either cleared by it or sees the flag.
class PendingRequests {
 public:
  /// Registers `id`; the receiver yields the response, or nullopt once the table is closed
  /// (or the entry was withdrawn). Nullopt when the table is already closed.
  std::optional<runtime::OneshotReceiver<Json>> add(std::uint64_t id) {
    auto [sender, receiver] = runtime::make_oneshot<Json>();
    map_.insert(id, std::move(sender));
    if (closed_.load()) {
      map_.remove(id);
      return std::nullopt;
    }
    return std::move(receiver);
  }

  /// Forgets `id` (its request could not be written).
  void withdraw(std::uint64_t id) { map_.remove(id); }

  /// Removes and returns the slot of the request waiting for `id`, when one is registered.
  /// Sending to a slot whose request stopped waiting drops the response silently.
  std::optional<runtime::OneshotSender<Json>> take(std::uint64_t id) { return map_.remove(id); }

  /// Ends every waiting request without a response and refuses new ones from now on.
  void close() {
    closed_.store(true);
    map_.clear();
  }

  bool closed() const { return closed_.load(); }
  std::size_t size() const { return map_.size(); }

 private:
  runtime::ConcurrentMap<std::uint64_t, runtime::OneshotSender<Json>> map_;
  std::atomic<bool> closed_{false};
};

}  // namespace zorvane::provider::codex
