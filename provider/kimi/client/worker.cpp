/*
 * Implements a worker's turn state and its input side. WorkerTurns keeps at most one running turn
 * behind a mutex and hands it out once, either to the matching prompt reply or to close().
 * KimiWorker serialises input lines through an async lock that is held from construction until
 * attach() supplies the process. It also keeps item-translation state for the current turn.
 */
#include "provider/kimi/client/worker.hpp"

#include "provider/kimi/wire.hpp"

namespace zorvane::provider::kimi {

std::optional<TurnInfo> WorkerTurns::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

std::optional<std::string> WorkerTurns::running_turn_id() const {
  const std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->turn_id;
}

std::optional<std::string> WorkerTurns::answer(std::string_view prompt_id) {
  const std::lock_guard lock(mutex_);
  if (!running_ || running_->prompt_id != prompt_id) return std::nullopt;
  // Taking the turn out under the lock makes the reply and close() race for it, and only one of
  // them gets its id to complete.
  std::string turn_id = std::move(running_->turn_id);
  running_.reset();
  return turn_id;
}

std::optional<std::string> WorkerTurns::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  if (!running_) return std::nullopt;
  std::string turn_id = std::move(running_->turn_id);
  running_.reset();
  return turn_id;
}

bool WorkerTurns::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

KimiWorker::KimiWorker(std::string thread_id)
    : thread_id_(std::move(thread_id)), starting_(stdin_lock_.try_lock()) {}

void KimiWorker::attach(std::unique_ptr<runtime::LineChild> child) {
  child_ = std::move(child);
  starting_.unlock();
}

boost::asio::awaitable<Result<void>> KimiWorker::send_wire(const Json& message) {
  const std::string line = wire_line(message);
  runtime::AsyncLock held = co_await stdin_lock_.lock();
  co_return co_await child_->write_line(line);
}

conversation::ItemSteps KimiWorker::translate(const std::string& turn_id, const Json& params) {
  const std::lock_guard lock(items_mutex_);
  // A different turn id replaces the state, dropping any items a previous turn left open.
  if (!items_ || items_->turn_id() != turn_id) items_.emplace(turn_id);
  return items_->event(params);
}

conversation::ItemSteps KimiWorker::finish_items(const std::string& turn_id) {
  const std::lock_guard lock(items_mutex_);
  if (!items_ || items_->turn_id() != turn_id) return {};
  conversation::ItemSteps steps = items_->finish();
  items_.reset();
  return steps;
}

bool same_worker(const std::weak_ptr<KimiWorker>& weak, const std::shared_ptr<KimiWorker>& worker) {
  // Owner-based ordering works on an expired weak_ptr and never matches a later object at the same
  // address.
  return !weak.owner_before(worker) && !worker.owner_before(weak);
}

}  // namespace zorvane::provider::kimi
