#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorvane::zv_relay::auth {

/// Counts failed attempts per key (a client address, a user) in fixed windows: a key with
/// `max_failures` failures in its current window is blocked until the window ends. Keeps at
/// most `max_keys` keys; when full, windows that have ended are forgotten first, and if that
/// is not enough the table starts afresh. Thread-safe.
class FailureLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  FailureLimiter(int max_failures, std::chrono::seconds window, std::size_t max_keys = 100000,
                 Clock clock = {});

  /// While `key` is blocked, the time until its window ends; nullopt when it is not blocked.
  std::optional<std::chrono::seconds> blocked(std::string_view key);
  /// Counts one failure of `key`; when this failure is one more than the window allows, the
  /// time until the window ends (so attempts checked before their failure is counted and
  /// attempts counted first are refused from the same one on).
  std::optional<std::chrono::seconds> record_failure(std::string_view key);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int failures = 0;
  };
  std::chrono::steady_clock::time_point now() const;
  /// The time left of a window with at least `allowed` failures, else nullopt.
  std::optional<std::chrono::seconds> left(const Window& window,
                                           std::chrono::steady_clock::time_point at,
                                           int allowed) const;

  const int max_failures_;
  const std::chrono::seconds window_;
  const std::size_t max_keys_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
};

}  // namespace zorvane::zv_relay::auth
