/*
 * Queues sealed frames for the connection writer in two lanes, replies before events, under a
 * shared byte limit. push adds a frame and wakes waiters. take waits until frames arrive or the
 * outbox closes. try_take drains replies first, then events. close marks both the frame queue and
 * a separate end signal closed and drops what was queued. Passing the limit closes the whole
 * outbox rather than dropping just the one frame.
 */
#include "bin/zorvane/relay/outbox.hpp"

#include <mutex>
#include <utility>

namespace zorvane::relay {
namespace asio = boost::asio;
using runtime::detail::WaitHandler;

Outbox::Outbox(std::size_t max_bytes)
    : frames_(std::make_shared<Frames>()), end_(std::make_shared<End>()), max_bytes_(max_bytes) {}

bool Outbox::push(std::string frame, Lane lane) const {
  std::vector<WaitHandler> woken;
  bool queued = false;
  bool overflowed = false;
  {
    std::lock_guard lock(frames_->mutex);
    if (frames_->closed) return false;
    // The check counts the bytes already queued plus this frame: with a limit of 100 and 90
    // queued, a 20-byte frame is refused and overflowed is set.
    if (frames_->bytes + frame.size() > max_bytes_) {
      frames_->overflowed = true;
      overflowed = true;
    } else {
      frames_->bytes += frame.size();
      (lane == Lane::Reply ? frames_->replies : frames_->events).push_back(std::move(frame));
      queued = true;
    }
    // Waiters are collected under the lock and woken after it is released, so a woken handler
    // never runs with the mutex held.
    frames_->waiters.take_all(woken);
  }
  runtime::detail::wake(woken);
  if (overflowed) close();
  return queued;
}

bool Outbox::try_take(std::vector<std::string>& out, std::size_t max_bytes) const {
  out.clear();
  std::lock_guard lock(frames_->mutex);
  std::size_t taken = 0;
  for (auto* lane : {&frames_->replies, &frames_->events}) {
    // At least one frame is always taken, even when it alone exceeds max_bytes. After that, frames
    // are added while the running total is under the cap, so the total can pass the cap by the
    // last frame.
    while (!lane->empty() && (out.empty() || taken < max_bytes)) {
      taken += lane->front().size();
      out.push_back(std::move(lane->front()));
      lane->pop_front();
    }
  }
  frames_->bytes -= taken;
  return !out.empty();
}

asio::awaitable<bool> Outbox::take(std::vector<std::string>& out, std::size_t max_bytes) const {
  for (;;) {
    {
      std::lock_guard lock(frames_->mutex);
      // A closed outbox yields false at once, with out emptied, before any attempt to take.
      if (frames_->closed) {
        out.clear();
        co_return false;
      }
    }
    if (try_take(out, max_bytes)) co_return true;
    Frames* f = frames_.get();
    co_await runtime::detail::wait_until(
        frames_, [f] { return f->closed || !f->replies.empty() || !f->events.empty(); });
  }
}

asio::awaitable<void> Outbox::closed() const {
  End* e = end_.get();
  co_await runtime::detail::wait_until(end_, [e] { return e->closed; });
}

void Outbox::close() const {
  std::vector<WaitHandler> woken;
  std::deque<std::string> dropped_replies;
  std::deque<std::string> dropped_events;
  {
    std::lock_guard lock(frames_->mutex);
    // Closing empties both lanes and resets the byte count; later pushes return false.
    frames_->closed = true;
    dropped_replies.swap(frames_->replies);
    dropped_events.swap(frames_->events);
    frames_->bytes = 0;
    frames_->waiters.take_all(woken);
  }
  {
    // The end signal has its own mutex, so waiters on closed() are woken without involving the
    // frame lock.
    std::lock_guard lock(end_->mutex);
    end_->closed = true;
    end_->waiters.take_all(woken);
  }
  runtime::detail::wake(woken);
}

bool Outbox::overflowed() const {
  std::lock_guard lock(frames_->mutex);
  return frames_->overflowed;
}

}  // namespace zorvane::relay
