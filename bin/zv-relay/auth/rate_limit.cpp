/*
 * Tracks failures per key in windows that start at a key's first failure and last `window_`.
 * `blocked` is checked before an attempt and `record_failure` after one fails; both drop a window
 * that has ended, so a key starts afresh. All of the state sits behind one mutex. Both return the
 * time left in whole seconds, computed by `left`, so a client knows when to retry.
 */
#include "bin/zv-relay/auth/rate_limit.hpp"

#include <algorithm>

namespace zorvane::zv_relay::auth {

FailureLimiter::FailureLimiter(int max_failures, std::chrono::seconds window, std::size_t max_keys,
                               Clock clock)
    : max_failures_(max_failures), window_(window), max_keys_(max_keys), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point FailureLimiter::now() const {
  // An injected clock is used when set, else the steady clock.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::seconds> FailureLimiter::left(const Window& window,
                                                         std::chrono::steady_clock::time_point at,
                                                         int allowed) const {
  if (window.failures < allowed) return std::nullopt;
  // Rounded up: a client that waits this long finds the window ended.
  const auto rest = window.start + window_ - at;
  // A window of 60 s started 59.2 s ago leaves 0.8 s, which rounds up to 1 s; the max keeps the
  // answer at 1 s or more.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(rest));
}

std::optional<std::chrono::seconds> FailureLimiter::blocked(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(std::string(key));
  if (found == windows_.end()) return std::nullopt;
  const auto at = now();
  // An ended window is erased on lookup, so the key is not blocked.
  if (at - found->second.start >= window_) {
    windows_.erase(found);
    return std::nullopt;
  }
  // A key is blocked from its max_failures-th failure on: with max_failures 3, after the third.
  return left(found->second, at, max_failures_);
}

std::optional<std::chrono::seconds> FailureLimiter::record_failure(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto at = now();
  auto found = windows_.find(std::string(key));
  if (found != windows_.end() && at - found->second.start >= window_) {
    windows_.erase(found);
    found = windows_.end();
  }
  if (found == windows_.end()) {
    // A new key in a full table first evicts ended windows; if every window is still live, all are
    // dropped, which also unblocks every key.
    if (windows_.size() >= max_keys_) {
      std::erase_if(windows_,
                    [&](const auto& entry) { return at - entry.second.start >= window_; });
      if (windows_.size() >= max_keys_) windows_.clear();
    }
    found = windows_.emplace(std::string(key), Window{at, 0}).first;
  }
  ++found->second.failures;
  // Passing max_failures + 1 delays the answer by one: with 3, failures one to three return
  // nullopt and the fourth returns the time left.
  return left(found->second, at, max_failures_ + 1);
}

}  // namespace zorvane::zv_relay::auth
