#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "bin/zv-relay/routing/router.hpp"
#include "runtime/detail/wait_list.hpp"

namespace zorvane::zv_relay::sessions {

/// The frames waiting to be sent on one connection, bounded in bytes. Any thread may push;
/// one coroutine (the connection's writer) takes. A push that would pass the bound closes the
/// outbox instead: the connection is too slow and is dropped, so no client can make the relay
/// hold more than the bound for it. A frame counts with what it really occupies (its buffer
/// and its bookkeeping, not just its text) from its push until the writer has sent it.
class Outbox {
 public:
  explicit Outbox(std::size_t max_bytes)
      : state_(std::make_shared<State>()), max_bytes_(max_bytes) {}

  /// What a queued frame occupies besides its text: the string and the shared pointer's
  /// control block, and its slots in the queue and in the writer's batch.
  static constexpr std::size_t kFrameOverhead = 128;
  /// Bytes the writer takes at most at a time (or one frame, when it is larger).
  static constexpr std::size_t kBatchBytes = 1024 * 1024;

  /// The bytes `frame` counts for.
  static std::size_t cost(const routing::Frame& frame) {
    return frame->capacity() + kFrameOverhead;
  }

  enum class Push { Queued, Closed, Overflowed };

  /// Queues `frame` last (or first); Closed when the outbox was closed already, Overflowed when
  /// the frame did not fit: the outbox is then closed.
  Push push(routing::Frame frame, bool first = false) {
    std::vector<runtime::detail::WaitHandler> woken;
    Push outcome = Push::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) {
        const std::size_t bytes = cost(frame);
        if (state_->bytes + bytes > max_bytes_) {
          state_->closed = true;
          state_->frames.clear();
          state_->bytes = 0;
          outcome = Push::Overflowed;
        } else {
          state_->bytes += bytes;
          if (first) {
            state_->frames.push_front(std::move(frame));
          } else {
            state_->frames.push_back(std::move(frame));
          }
          outcome = Push::Queued;
        }
        state_->waiters.take_all(woken);
      }
    }
    runtime::detail::wake(woken);
    return outcome;
  }

  /// Waits until frames are queued or the outbox is closed, then moves the oldest frames, up
  /// to kBatchBytes of them, into `out` (cleared first); false once closed. They go on counting
  /// until sent() says they have left.
  boost::asio::awaitable<bool> take(std::vector<routing::Frame>& out) {
    out.clear();
    State* s = state_.get();
    co_await runtime::detail::wait_until(state_, [s] { return s->closed || !s->frames.empty(); });
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return false;
    std::size_t taken = 0;
    while (!state_->frames.empty() && (out.empty() || taken < kBatchBytes)) {
      taken += state_->frames.front()->size();
      out.push_back(std::move(state_->frames.front()));
      state_->frames.pop_front();
    }
    co_return true;
  }

  /// The frames of the last take() have been sent: they no longer count.
  void sent(const std::vector<routing::Frame>& frames) {
    std::size_t bytes = 0;
    for (const auto& frame : frames) bytes += cost(frame);
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->bytes -= bytes;
  }

  /// Refuses further frames, drops queued ones and wakes the taker.
  void close() {
    std::vector<runtime::detail::WaitHandler> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->frames.clear();
      state_->bytes = 0;
      state_->waiters.take_all(woken);
    }
    runtime::detail::wake(woken);
  }

 private:
  struct State : runtime::detail::Waitable {
    // All guarded by mutex.
    std::deque<routing::Frame> frames;
    std::size_t bytes = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
  const std::size_t max_bytes_;
};

}  // namespace zorvane::zv_relay::sessions
