#pragma once

// Suspension primitive shared by the channels and the asynchronous mutex. A channel keeps
// its state and a WaitList behind one std::mutex (a Waitable). A coroutine that cannot
// proceed registers a completion handler under that mutex after re-checking its condition,
// so a notification can never fall between the check and the registration. Notifiers take
// handlers out under the mutex and post them to each handler's own executor, so a waiter
// always resumes on its own executor and never inside the notifier's call. A waiter whose
// operation is cancelled (for example the losing side of `a || b`) is removed and completes
// with operation_aborted, which use_awaitable turns into an exception.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zorvane::runtime::detail {

/// A suspended operation and the executor it resumes on.
struct WaitHandler {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
};

template <class Handler>
WaitHandler make_wait_handler(Handler&& handler) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
  return WaitHandler{std::move(ex), std::forward<Handler>(handler)};
}

/// Resumes a waiter on its associated executor, never inline.
inline void complete_waiter(WaitHandler waiter, boost::system::error_code ec) {
  auto ex = std::move(waiter.executor);
  boost::asio::post(ex, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

/// Suspended waiters in arrival order; every member requires the owning Waitable's mutex.
class WaitList {
 public:
  std::uint64_t add(WaitHandler handler) {
    const std::uint64_t id = next_id_++;
    entries_.emplace_back(id, std::move(handler));
    return id;
  }
  /// Moves the waiter `id` into `out`; false when it was already woken.
  bool remove(std::uint64_t id, WaitHandler& out) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        out = std::move(it->second);
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool empty() const { return entries_.empty(); }
  void take_one(std::vector<WaitHandler>& out) {
    if (entries_.empty()) return;
    out.push_back(std::move(entries_.front().second));
    entries_.pop_front();
  }
  void take_all(std::vector<WaitHandler>& out) {
    for (auto& e : entries_) out.push_back(std::move(e.second));
    entries_.clear();
  }

 private:
  std::uint64_t next_id_ = 0;
  std::deque<std::pair<std::uint64_t, WaitHandler>> entries_;
};

/// Base of every shared channel state: `mutex` guards `waiters` and the derived state.
struct Waitable {
  std::mutex mutex;
  WaitList waiters;  // guarded by mutex
};

/// Wakes the given waiters with success; call after releasing the mutex.
inline void wake(std::vector<WaitHandler>& handlers) {
  for (auto& h : handlers) complete_waiter(std::move(h), {});
  handlers.clear();
}

/// Suspends until a notification, or not at all when `ready()` (called with the mutex held)
/// is already true. Callers re-check their condition afterwards: a wake-up is only a hint.
template <class Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<Waitable> state, Ready ready) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Waitable> st, Ready is_ready) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->mutex);
        if (is_ready()) {
          lock.unlock();
          complete_waiter(make_wait_handler(std::move(handler)), {});
          return;
        }
        const std::uint64_t id = st->waiters.add(make_wait_handler(std::move(handler)));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waitable>(st), id](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            WaitHandler h;
            {
              std::lock_guard guard(s->mutex);
              if (!s->waiters.remove(id, h)) return;
            }
            complete_waiter(std::move(h), boost::asio::error::operation_aborted);
          });
        }
      },
      boost::asio::use_awaitable, std::move(state), std::move(ready));
}

}  // namespace zorvane::runtime::detail
