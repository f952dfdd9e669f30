#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace zorvane::runtime {

namespace detail {

template <class T>
struct OneshotState : Waitable {
  // All fields are guarded by mutex.
  std::optional<T> value;
  bool sender_done = false;  // a value was sent or the sender is gone
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

/// Sends at most one value; destroying it unsent tells the receiver no value will come.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(); }

  /// Delivers `value`; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      if (!state_->receiver_alive || state_->sender_done) return false;
      state_->value = std::move(value);
      state_->sender_done = true;
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    state_.reset();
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
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  void finish() {
    if (!state_) return;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      state_->sender_done = true;
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// Receives the one value; one coroutine at a time may call recv().
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  /// The value; nullopt when the sender went away without sending (or it was received already).
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    auto* s = state_.get();
    co_await detail::wait_until(state_, [s] { return s->sender_done; });
    std::lock_guard guard(state_->mutex);
    co_return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->receiver_alive = false;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// A channel carrying exactly one value (or the news that none will come).
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace zorvane::runtime
