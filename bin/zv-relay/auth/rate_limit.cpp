#include "bin/zv-relay/auth/rate_limit.hpp"

namespace zorvane::zv_relay::auth {

FailureLimiter::FailureLimiter(int max_failures, std::chrono::seconds window, std::size_t max_keys,
                               Clock clock)
    : max_failures_(max_failures), window_(window), max_keys_(max_keys), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point FailureLimiter::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool FailureLimiter::blocked(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(std::string(key));
  if (found == windows_.end()) return false;
  if (now() - found->second.start >= window_) {
    windows_.erase(found);
    return false;
  }
  return found->second.failures >= max_failures_;
}

void FailureLimiter::record_failure(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto at = now();
  auto found = windows_.find(std::string(key));
  if (found != windows_.end() && at - found->second.start >= window_) {
    windows_.erase(found);
    found = windows_.end();
  }
  if (found == windows_.end()) {
    if (windows_.size() >= max_keys_) {
      std::erase_if(windows_,
                    [&](const auto& entry) { return at - entry.second.start >= window_; });
      if (windows_.size() >= max_keys_) windows_.clear();
    }
    found = windows_.emplace(std::string(key), Window{at, 0}).first;
  }
  ++found->second.failures;
}

}  // namespace zorvane::zv_relay::auth
