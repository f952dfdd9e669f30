#include "bin/zv-relay/auth/quota.hpp"

namespace zorvane::zv_relay::auth {

std::shared_ptr<void> Quota::take(std::int64_t key, bool beyond_cap) {
  {
    std::lock_guard lock(mutex_);
    auto& count = held_[key];
    if (count >= max_per_key_ && !beyond_cap) {
      if (count == 0) held_.erase(key);
      return nullptr;
    }
    ++count;
  }
  // The lease owns nothing but its give-back; any non-null pointer serves as its value.
  return std::shared_ptr<void>(this, [key](Quota* quota) { quota->give_back(key); });
}

std::size_t Quota::held(std::int64_t key) const {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(key);
  return found == held_.end() ? 0 : found->second;
}

void Quota::give_back(std::int64_t key) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(key);
  if (found != held_.end() && --found->second == 0) held_.erase(found);
}

}  // namespace zorvane::zv_relay::auth
