#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/detail/wait_list.hpp"
#include "runtime/limits.hpp"

namespace zorvane::runtime {

/// How a frame held as a string counts: by its text.
struct TextFrameMeasure {
  static std::string_view text(const std::string& frame) { return frame; }
  static std::size_t cost(const std::string& frame) { return frame.size(); }
};

/// The frames one connection has yet to send, bounded in bytes. Copies share one outbox; any
/// thread may push, one coroutine (the connection's writer) takes. Frames of the urgent lane
/// leave before those of the normal lane, each lane in its own order.
///
/// A push that would pass the bound closes the outbox instead and marks it overflowed: the
/// peer does not keep up, and the connection is given up rather than letting memory grow at
/// the peer's pace. A frame counts for `Measure::cost(frame)` from its push until the writer
/// says it was sent (or the outbox closes); batches are measured by `Measure::text(frame)`.
template <class Frame, class Measure = TextFrameMeasure>
class Outbox {
 public:
  enum class Lane { Urgent, Normal };
  enum class Push { Queued, Closed, Overflowed };

  explicit Outbox(std::size_t max_bytes = kOutboxBytes)
      : state_(std::make_shared<State>()), max_bytes_(max_bytes) {}

  /// Whether `other` is a copy of this outbox (the same queue).
  bool same_as(const Outbox& other) const { return state_ == other.state_; }

  /// Queues `frame` behind the others of its lane. Closed (and `frame` dropped) when the
  /// outbox was closed already; Overflowed when this frame did not fit: the outbox is closed.
  Push push(Frame frame, Lane lane = Lane::Normal) const {
    std::vector<detail::WaitHandler> woken;
    Push outcome = Push::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return Push::Closed;
      const std::size_t bytes = Measure::cost(frame);
      if (state_->bytes + bytes > max_bytes_) {
        state_->overflowed = true;
        outcome = Push::Overflowed;
      } else {
        state_->bytes += bytes;
        (lane == Lane::Urgent ? state_->urgent : state_->normal).push_back(std::move(frame));
        outcome = Push::Queued;
      }
      state_->waiters.take_all(woken);
    }
    detail::wake(woken);
    if (outcome == Push::Overflowed) close();
    return outcome;
  }

  /// Moves queued frames into `out` (cleared first), urgent ones first, until `max_bytes` of
  /// text are taken (always at least one frame); false when nothing is queued. The frames go
  /// on counting until sent() says they have left.
  bool try_take(std::vector<Frame>& out, std::size_t max_bytes) const {
    out.clear();
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    std::size_t taken = 0;
    for (auto* lane : {&state_->urgent, &state_->normal}) {
      while (!lane->empty() && (out.empty() || taken < max_bytes)) {
        taken += Measure::text(lane->front()).size();
        out.push_back(std::move(lane->front()));
        lane->pop_front();
      }
    }
    return !out.empty();
  }

  /// Waits until a frame is queued or the outbox is closed, then takes as try_take does; false
  /// once the outbox is closed.
  boost::asio::awaitable<bool> take(std::vector<Frame>& out, std::size_t max_bytes) const {
    for (;;) {
      if (try_take(out, max_bytes)) co_return true;
      State* s = state_.get();
      bool closed = false;
      {
        std::lock_guard lock(s->mutex);
        closed = s->closed;
      }
      if (closed) co_return false;
      co_await detail::wait_until(
          state_, [s] { return s->closed || !s->urgent.empty() || !s->normal.empty(); });
    }
  }

  /// The frames of the last take have been sent: they no longer count.
  void sent(const std::vector<Frame>& frames) const {
    std::size_t bytes = 0;
    for (const auto& frame : frames) bytes += Measure::cost(frame);
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->bytes -= bytes;
  }

  /// Completes once the outbox is closed: the connection is over.
  boost::asio::awaitable<void> closed() const {
    End* end = &state_->end;
    co_await detail::wait_until(std::shared_ptr<detail::Waitable>(state_, end),
                                [end] { return end->closed; });
  }

  /// Refuses further frames, drops the queued ones and wakes every waiter.
  void close() const {
    std::vector<detail::WaitHandler> woken;
    std::deque<Frame> dropped_urgent;
    std::deque<Frame> dropped_normal;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped_urgent.swap(state_->urgent);
      dropped_normal.swap(state_->normal);
      state_->bytes = 0;
      state_->waiters.take_all(woken);
    }
    {
      std::lock_guard lock(state_->end.mutex);
      state_->end.closed = true;
      state_->end.waiters.take_all(woken);
    }
    detail::wake(woken);
  }

  /// True once a push passed the bound.
  bool overflowed() const {
    std::lock_guard lock(state_->mutex);
    return state_->overflowed;
  }

 private:
  /// Waiting for the end has a list of its own, so that it is not woken by every push.
  struct End : detail::Waitable {
    bool closed = false;  // guarded by mutex
  };
  struct State : detail::Waitable {
    // All guarded by mutex.
    std::deque<Frame> urgent;
    std::deque<Frame> normal;
    std::size_t bytes = 0;
    bool closed = false;
    bool overflowed = false;
    End end;
  };

  std::shared_ptr<State> state_;
  std::size_t max_bytes_;
};

}  // namespace zorvane::runtime
