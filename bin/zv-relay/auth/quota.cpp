#include "bin/zv-relay/auth/quota.hpp"

namespace zorvane::zv_relay::auth {

std::shared_ptr<void> Quota::take(std::int64_t key, bool beyond_cap) {
  {
    std::lock_guard lock(counts_->mutex);
    auto& count = counts_->held[key];
    if (count >= max_per_key_ && !beyond_cap) {
      if (count == 0) counts_->held.erase(key);
      return nullptr;
    }
    ++count;
  }
  // The lease owns nothing but its give-back and the counts it gives back to; any non-null
  // pointer serves as its value.
  return std::shared_ptr<void>(counts_.get(),
                               [key, counts = counts_](Counts*) { counts->give_back(key); });
}

std::size_t Quota::held(std::int64_t key) const {
  std::lock_guard lock(counts_->mutex);
  const auto found = counts_->held.find(key);
  return found == counts_->held.end() ? 0 : found->second;
}

void Quota::Counts::give_back(std::int64_t key) {
  std::lock_guard lock(mutex);
  const auto found = held.find(key);
  if (found != held.end() && --found->second == 0) held.erase(found);
}

}  // namespace zorvane::zv_relay::auth
