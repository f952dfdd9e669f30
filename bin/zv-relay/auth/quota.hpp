#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zorvane::zv_relay::auth {

/// Counts the slots each key (a user id) holds at once, up to a cap per key. Thread-safe; the
/// quota must outlive every lease it gave.
class Quota {
 public:
  explicit Quota(std::size_t max_per_key) : max_per_key_(max_per_key) {}

  /// A slot of `key`, given back when the last copy of the lease is destroyed; nullptr when
  /// the key holds its cap already, unless `beyond_cap` (for a slot that replaces one of the
  /// key's own, which is about to be given back).
  std::shared_ptr<void> take(std::int64_t key, bool beyond_cap = false);

  /// Slots `key` holds now.
  std::size_t held(std::int64_t key) const;

 private:
  void give_back(std::int64_t key);

  const std::size_t max_per_key_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, std::size_t> held_;  // guarded by mutex_; no zero counts
};

}  // namespace zorvane::zv_relay::auth
