#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvane::runtime {

/// A hash map shared between tasks. Every operation holds the lock for one short step; the
/// callbacks of with() and erase_if() run under it and must neither block nor suspend.
template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  /// Inserts or replaces; returns the previous value.
  std::optional<V> insert(K key, V value) {
    std::lock_guard guard(mutex_);
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  /// Inserts only when the key is absent; true when inserted.
  bool try_insert(K key, V value) {
    std::lock_guard guard(mutex_);
    return map_.try_emplace(std::move(key), std::move(value)).second;
  }

  /// A copy of the value, when present.
  std::optional<V> get(const K& key) const {
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    std::lock_guard guard(mutex_);
    return map_.contains(key);
  }

  /// Removes the entry and returns its value, when present.
  std::optional<V> remove(const K& key) {
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  /// Calls `f(V&)` on the entry under the lock; returns its result, or nullopt when absent.
  template <class F>
  auto with(const K& key, F&& f) -> std::optional<std::invoke_result_t<F, V&>>
  requires(!std::is_void_v<std::invoke_result_t<F, V&>>) {
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return std::invoke(std::forward<F>(f), it->second);
  }

  /// Calls `f(V&)` on the entry under the lock; false when absent.
  template <class F>
  bool with(const K& key, F&& f) requires(std::is_void_v<std::invoke_result_t<F, V&>>) {
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    std::invoke(std::forward<F>(f), it->second);
    return true;
  }

  /// Removes every entry for which `pred(const K&, const V&)` holds; returns how many.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    std::lock_guard guard(mutex_);
    return std::erase_if(map_, [&](const auto& kv) { return pred(kv.first, kv.second); });
  }

  /// A copy of every entry, in no particular order.
  std::vector<std::pair<K, V>> snapshot() const {
    std::lock_guard guard(mutex_);
    return {map_.begin(), map_.end()};
  }

  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return map_.size();
  }

  void clear() {
    std::lock_guard guard(mutex_);
    map_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V, Hash> map_;  // guarded by mutex_
};

}  // namespace zorvane::runtime
