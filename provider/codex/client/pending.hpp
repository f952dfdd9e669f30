#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "provider/provider.hpp"
#include "runtime/concurrent_map.hpp"
#include "runtime/oneshot.hpp"

namespace zorvane::provider::codex {

/// The most requests that may wait for their response at once.
inline constexpr std::size_t kMaxPendingRequests = 1024;

/// Requests waiting for their response, by id, at most `limit` at once. Once closed (the
/// app-server's output ended) every waiting request learns that no response will come, and
/// no request can be added: add() checks the flag after inserting and close() sets it before
/// clearing, so a request racing with close() is either cleared by it or sees the flag.
class PendingRequests {
 public:
  explicit PendingRequests(std::size_t limit = kMaxPendingRequests) : limit_(limit) {}

  /// Registers `id`; the receiver yields the response, or nullopt once the table is closed
  /// (or the entry was withdrawn). Fails with "response dropped" when the table is already
  /// closed, and with "too many requests waiting for the app-server (at most N)" when `limit`
  /// requests are waiting.
  Result<runtime::OneshotReceiver<Json>> add(std::uint64_t id) {
    if (closed_.load()) return Error("response dropped");
    if (waiting_.fetch_add(1) >= limit_) {
      waiting_.fetch_sub(1);
      return Error("too many requests waiting for the app-server (at most " +
                   std::to_string(limit_) + ")");
    }
    auto [sender, receiver] = runtime::make_oneshot<Json>();
    map_.insert(id, std::move(sender));
    if (closed_.load()) {
      withdraw(id);
      return Error("response dropped");
    }
    return std::move(receiver);
  }

  /// Forgets `id` (its request could not be written, or its caller stopped waiting).
  void withdraw(std::uint64_t id) { (void)take(id); }

  /// Removes and returns the slot of the request waiting for `id`, when one is registered.
  /// Sending to a slot whose request stopped waiting drops the response silently.
  std::optional<runtime::OneshotSender<Json>> take(std::uint64_t id) {
    std::optional<runtime::OneshotSender<Json>> slot = map_.remove(id);
    if (slot) waiting_.fetch_sub(1);
    return slot;
  }

  /// Ends every waiting request without a response and refuses new ones from now on.
  void close() {
    closed_.store(true);
    map_.clear();
  }

  bool closed() const { return closed_.load(); }
  std::size_t size() const { return map_.size(); }

 private:
  const std::size_t limit_;
  runtime::ConcurrentMap<std::uint64_t, runtime::OneshotSender<Json>> map_;
  std::atomic<std::size_t> waiting_{0};  // entries added and not yet taken or withdrawn
  std::atomic<bool> closed_{false};
};

}  // namespace zorvane::provider::codex
