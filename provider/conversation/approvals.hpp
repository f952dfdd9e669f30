#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "provider/ids.hpp"

namespace zorvane::provider::conversation {

/// Requests forwarded to the remote user and not answered yet, by request id. Ids are
/// handed out by the table's own counter: 1, 2, 3, ... for the life of the adapter.
template <class Record>
class PendingApprovals {
 public:
  /// Stores `record` under a new id and returns the id.
  std::uint64_t add(Record record) {
    const std::uint64_t id = ids_.next();
    const std::lock_guard lock(mutex_);
    pending_.emplace(id, std::move(record));
    return id;
  }

  /// Removes and returns the record of `id`; nullopt for an unknown or answered id.
  std::optional<Record> take(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    std::optional<Record> record(std::move(it->second));
    pending_.erase(it);
    return record;
  }

  /// Puts back under `id` a record take() gave, so that it can be answered again (after its
  /// answer could not be delivered); an id that is pending again meanwhile keeps its record.
  void restore(std::uint64_t id, Record record) {
    const std::lock_guard lock(mutex_);
    pending_.try_emplace(id, std::move(record));
  }

  /// Removes and returns every record for which `pred(id, record)` holds.
  template <class Pred>
  std::vector<std::pair<std::uint64_t, Record>> take_if(Pred pred) {
    std::vector<std::pair<std::uint64_t, Record>> taken;
    const std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (pred(it->first, std::as_const(it->second))) {
        taken.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  Sequence ids_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Record> pending_;  // guarded by mutex_
};

}  // namespace zorvane::provider::conversation
