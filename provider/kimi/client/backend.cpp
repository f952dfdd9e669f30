/*
 * Builds the shared core and lazily made per-thread tables: thread records stamped with their
 * creation time, one spawn lock per thread, and a lookup that treats an exited worker as absent.
 */
#include "provider/kimi/client/backend.hpp"

#include <utility>

#include "provider/ids.hpp"

namespace zorvane::provider::kimi {

Backend::Backend(KimiSettings settings)
    : settings(std::move(settings)), core(std::string(kProvider), this->settings.capacity) {}

ThreadState Backend::ensure_thread(const std::string& thread_id) {
  return core.ensure_thread(thread_id, [] { return ThreadState{unix_millis()}; });
}

std::shared_ptr<runtime::AsyncMutex> Backend::spawn_lock(const std::string& thread_id) {
  // Reading the map again after try_insert means that racing callers for one thread both return
  // the lock that is in the map.
  if (auto lock = spawn_locks.get(thread_id)) return std::move(*lock);
  spawn_locks.try_insert(thread_id, std::make_shared<runtime::AsyncMutex>());
  return *spawn_locks.get(thread_id);
}

std::shared_ptr<KimiWorker> Backend::live_worker(const std::string& thread_id) const {
  std::optional<std::shared_ptr<KimiWorker>> worker = workers.get(thread_id);
  // A closed turn state means the worker's exit was handled, even while its entry is still
  // present.
  if (!worker || (*worker)->turns().closed()) return nullptr;
  return std::move(*worker);
}

void Backend::remove_worker(const std::shared_ptr<KimiWorker>& worker) {
  // Matching the pointer too keeps a newer worker of the same thread from being removed by an
  // older worker's exit.
  workers.erase_if([&](const std::string& thread_id, const std::shared_ptr<KimiWorker>& entry) {
    return thread_id == worker->thread_id() && entry == worker;
  });
}

}  // namespace zorvane::provider::kimi
