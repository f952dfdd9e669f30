#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zorvane::zv_relay::auth {

/// Counts the slots each key (a user id) holds at once, up to a cap per key. Thread-safe. A
/// lease keeps the counts alive, so it may outlive the quota (a connection's task destroyed
/// when the relay stops, after the relay itself).
class Quota {
 public:
  explicit Quota(std::size_t max_per_key)
      : max_per_key_(max_per_key), counts_(std::make_shared<Counts>()) {}

  /// A slot of `key`, given back when the last copy of the lease is destroyed; nullptr when
  /// the key holds its cap already, unless `beyond_cap` (for a slot that replaces one of the
  /// key's own, which is about to be given back).
  std::shared_ptr<void> take(std::int64_t key, bool beyond_cap = false);

  /// Slots `key` holds now.
  std::size_t held(std::int64_t key) const;

 private:
  struct Counts {
    void give_back(std::int64_t key);

    std::mutex mutex;
    std::unordered_map<std::int64_t, std::size_t> held;  // guarded by mutex; no zero counts
  };

  const std::size_t max_per_key_;
  const std::shared_ptr<Counts> counts_;
};

}  // namespace zorvane::zv_relay::auth
