#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace zorvane::runtime {

namespace detail {

template <class T>
struct QueueState : Waitable {
  // All fields are guarded by mutex.
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class QueueReceiver;

/// Copyable sending side of an unbounded multi-producer queue; the queue closes for the
/// receiver when the last copy is destroyed.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) { adjust(+1); }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { adjust(-1); }

  /// Appends `value` without waiting; false (and `value` dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    return true;
  }

  /// True once the receiver has been destroyed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    adjust(+1);
  }
  void adjust(int delta) {
    if (!state_) return;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      state_->senders += delta;
      if (state_->senders == 0) state_->waiters.take_all(woken);
    }
    detail::wake(woken);
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

/// Receiving side; one coroutine at a time may call recv().
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  /// The next item in send order; nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv(); item || closed()) co_return item;
      auto* s = state_.get();
      co_await detail::wait_until(state_, [s] { return !s->items.empty() || s->senders == 0; });
    }
  }

  /// The next item when one is queued now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard guard(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  /// Refuses further sends; items already queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->receiver_alive = false;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
  }
  bool closed() {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

/// An unbounded multi-producer, single-consumer queue.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace zorvane::runtime
