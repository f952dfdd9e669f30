#pragma once

// A multi-receiver channel with one ring of `capacity` slots shared by every receiver. Each
// item is stored once; a slot remembers how many receivers still have to read it and
// releases the item when the last one has. Receivers keep their own read position (a
// sequence number). A sender never waits: when the ring is full the oldest item is
// overwritten, and a receiver whose position fell out of the ring learns how many items it
// lost before it continues with the oldest one still held.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace zorvane::runtime {

template <class T>
struct Received {
  std::optional<T> value;  // the next item, when there is one
  std::uint64_t lagged =
      0;  // >0: this many items were lost because the receiver fell behind (value empty)
  bool closed = false;  // every sender is gone and nothing is left (value empty)
};

namespace detail {

template <class T>
struct BroadcastState : Waitable {
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that have not read this item yet
  };
  explicit BroadcastState(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

  // All fields below are guarded by mutex.
  std::vector<Slot> slots;
  std::uint64_t head = 0;  // sequence number of the oldest item still in the ring
  std::uint64_t tail = 0;  // sequence number the next item gets
  std::size_t senders = 0;
  std::size_t receivers = 0;

  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }

  // Called with mutex held: the receiver at `next` will never read [next, tail).
  void forget(std::uint64_t next) {
    for (std::uint64_t seq = std::max(next, head); seq < tail; ++seq) {
      Slot& s = slot(seq);
      if (s.remaining > 0 && --s.remaining == 0) s.value.reset();
    }
  }
};

}  // namespace detail

template <class T>
class BroadcastSender;

/// Sees every item sent after it subscribed, in send order. One coroutine at a time may
/// call recv(); distinct receivers are independent and may live on different threads.
template <class T>
class BroadcastReceiver {
 public:
  /// A receiver of no channel: recv() reports closed.
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  /// Waits for the next item; reports a lag or the close instead when that comes first.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      auto* s = state_.get();
      co_await detail::wait_until(state_,
                                  [s, next = next_] { return next < s->tail || s->senders == 0; });
    }
  }

  /// The next item, lag or close when one is available now; nullopt when recv() would wait.
  std::optional<Received<T>> try_recv() {
    if (!state_) return Received<T>{std::nullopt, 0, true};
    std::lock_guard guard(state_->mutex);
    if (next_ < state_->head) {
      const std::uint64_t lost = state_->head - next_;
      next_ = state_->head;
      return Received<T>{std::nullopt, lost, false};
    }
    if (next_ < state_->tail) {
      auto& slot = state_->slot(next_++);
      Received<T> r;
      if (--slot.remaining == 0) {
        r.value = std::move(slot.value);
        slot.value.reset();
      } else {
        r.value = *slot.value;
      }
      return r;
    }
    if (state_->senders == 0) return Received<T>{std::nullopt, 0, true};
    return std::nullopt;
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->mutex);
      state_->forget(next_);
      --state_->receivers;
    }
    state_.reset();  // only after the guard: this may destroy the mutex
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next item this receiver reads
};

/// Copyable handle for sending; the channel closes when the last copy is destroyed.
template <class T>
class BroadcastSender {
 public:
  /// A sender of no channel: send() returns false.
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { drop_sender(); }

  /// Delivers to every current receiver without waiting; false when there is no receiver.
  bool send(T value) const {
    if (!state_) return false;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      if (state_->receivers == 0) return false;
      if (state_->tail - state_->head == state_->slots.size()) ++state_->head;
      auto& slot = state_->slot(state_->tail++);
      slot.value = std::move(value);
      slot.remaining = state_->receivers;
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    return true;
  }

  /// A receiver that sees every item sent from now on, in send order.
  BroadcastReceiver<T> subscribe() const {
    if (!state_) return BroadcastReceiver<T>();
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    add_sender();
  }
  void add_sender() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  void drop_sender() {
    if (!state_) return;
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(state_->mutex);
      if (--state_->senders == 0) state_->waiters.take_all(woken);
    }
    detail::wake(woken);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// A channel keeping at most `capacity` items per receiver (at least 1); a lagging receiver
/// loses the oldest.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace zorvane::runtime
