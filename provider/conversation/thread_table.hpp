#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/ids.hpp"
#include "runtime/random.hpp"

namespace zorvane::provider::conversation {

/// A thread record as the shared code reads it: when it was made and, when the adapter keeps
/// a session apart from the thread, its session id.
template <class Record>
concept ThreadRecord = std::copyable<Record> && requires(const Record& record) {
  { record.created_ms } -> std::convertible_to<std::uint64_t>;
};

/// The session id reported for a thread: the record's own session_id, or the thread id for
/// records without one.
template <ThreadRecord Record>
std::string session_of(std::string_view thread_id, const Record& record) {
  if constexpr (requires { std::string(record.session_id); }) {
    return std::string(record.session_id);
  } else {
    return std::string(thread_id);
  }
}

/// A record made now with a fresh UUID version 4 session id.
template <ThreadRecord Record>
requires requires(Record record) {
  record.created_ms = std::uint64_t{};
  record.session_id = std::string();
}
Record new_session_thread() {
  Record record{};
  record.created_ms = unix_millis();
  record.session_id = runtime::new_uuid_v4();
  return record;
}

/// Thread id -> record. Records are made on first use and never removed.
template <ThreadRecord Record>
class ThreadTable {
 public:
  /// The record of `thread_id`; when there is none, `make()` builds one (outside the lock)
  /// and the first record inserted wins, so racing callers all get the same record.
  template <class Make>
  Record ensure(const std::string& thread_id, Make&& make) {
    if (auto found = find(thread_id)) return std::move(*found);
    Record fresh = std::invoke(std::forward<Make>(make));
    const std::lock_guard lock(mutex_);
    return records_.try_emplace(thread_id, std::move(fresh)).first->second;
  }

  /// Inserts `record` unless `thread_id` already has one; true when inserted.
  bool insert(const std::string& thread_id, Record record) {
    const std::lock_guard lock(mutex_);
    return records_.try_emplace(thread_id, std::move(record)).second;
  }

  /// A copy of the record of `thread_id`, if any.
  std::optional<Record> find(std::string_view thread_id) const {
    const std::lock_guard lock(mutex_);
    const auto it = records_.find(thread_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }

  /// Copies of every record, ordered by thread id.
  std::vector<std::pair<std::string, Record>> snapshot() const {
    const std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;  // guarded by mutex_
};

}  // namespace zorvane::provider::conversation
