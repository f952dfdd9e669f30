#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace zorvane::runtime {

namespace detail {

template <class T>
struct WatchState : Waitable {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  // All fields are guarded by mutex.
  T value;
  std::uint64_t version = 0;  // increases with every send
  bool sender_alive = true;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// Publishes the latest value; receivers see it whenever they look, intermediate values may be
/// skipped.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { finish(); }

  /// Replaces the value and wakes every receiver waiting in changed(); false when no receiver
  /// exists (the value is stored all the same).
  bool send(T value) const {
    if (!state_) return false;
    std::vector<detail::WaitHandler> woken;
    bool any = false;
    {
      std::lock_guard guard(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      any = state_->receivers > 0;
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    return any;
  }

  /// A copy of the current value.
  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  /// A new receiver that treats the current value as seen.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  void finish() {
    if (!state_) return;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      state_->sender_alive = false;
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

/// Observes the latest value; copies are independent receivers. One coroutine at a time per
/// receiver.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    --state_->receivers;
  }

  /// A copy of the current value; does not mark it as seen.
  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  /// A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard guard(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  /// Waits until a value newer than the last seen one is sent and marks it seen; false when
  /// the sender is gone (and nothing newer arrived).
  boost::asio::awaitable<bool> changed() {
    if (!state_) co_return false;
    auto* s = state_.get();
    co_await detail::wait_until(
        state_, [s, seen = seen_] { return s->version != seen || !s->sender_alive; });
    std::lock_guard guard(state_->mutex);
    if (state_->version == seen_) co_return false;
    seen_ = state_->version;
    co_return true;
  }

  /// True when the sender is gone.
  bool is_closed() const {
    std::lock_guard guard(state_->mutex);
    return !state_->sender_alive;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;  // version this receiver has seen
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::lock_guard guard(state_->mutex);
    version = state_->version;
  }
  return WatchReceiver<T>(state_, version);
}

/// A latest-value channel starting at `initial` (which receivers treat as seen).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace zorvane::runtime
