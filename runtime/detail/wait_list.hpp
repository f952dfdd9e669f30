#pragma once

// Suspension primitive shared by the channels and the asynchronous mutex. A channel keeps
// its state and a WaitList behind one std::mutex (a Waitable). A coroutine that cannot
// proceed registers a completion handler under that mutex after re-checking its condition,
// so a notification can never fall between the check and the registration. Notifiers take
// handlers out under the mutex and post them to each handler's own executor, so a waiter
// always resumes on its own executor and never inside the notifier's call. A waiter whose
// operation is cancelled (for example the losing side of `a || b`) is removed and completes
// with operation_aborted, which use_awaitable turns into an exception.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zorvane::runtime::detail {

/// A suspended operation and the executor it resumes on.
/// Boost 1.81's any_completion_handler move assignment re-wraps its source, so a WaitHandler
/// is only ever move-constructed.
struct WaitHandler {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;

  WaitHandler(boost::asio::any_io_executor ex,
              boost::asio::any_completion_handler<void(boost::system::error_code)> h)
      : executor(std::move(ex)), handler(std::move(h)) {}
  WaitHandler(WaitHandler&&) noexcept = default;
  WaitHandler& operator=(WaitHandler&&) = delete;
};

template <class Handler>
WaitHandler make_wait_handler(Handler&& handler) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
  return WaitHandler{std::move(ex), std::forward<Handler>(handler)};
}

/// Resumes a waiter on its associated executor, never inline. The executor counts as busy until
/// the post has returned, so a notifier on a foreign thread never touches a finished io_context.
inline void complete_waiter(WaitHandler waiter, boost::system::error_code ec) {
  const boost::asio::any_io_executor busy =
      boost::asio::prefer(waiter.executor, boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(busy, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

/// Suspended waiters in arrival order; every member requires the owning Waitable's mutex.
class WaitList {
 public:
  std::uint64_t add(WaitHandler handler) {
    const std::uint64_t id = next_id_++;
    entries_.emplace_back(id, std::move(handler));
    return id;
  }
  /// Takes the waiter `id` out; nullopt when it was already woken.
  std::optional<WaitHandler> remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        std::optional<WaitHandler> out(std::move(it->second));
        entries_.erase(it);
        return out;
      }
    }
    return std::nullopt;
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
  std::list<std::pair<std::uint64_t, WaitHandler>>
      entries_;  // a list: erasing never moves the others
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
        WaitHandler waiter = make_wait_handler(std::move(handler));
        // The wrapper has taken over the caller's slot; cancellation reaches us through its own.
        auto slot = waiter.handler.get_cancellation_slot();
        std::unique_lock lock(st->mutex);
        if (is_ready()) {
          lock.unlock();
          complete_waiter(std::move(waiter), {});
          return;
        }
        const std::uint64_t id = st->waiters.add(std::move(waiter));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waitable>(st), id](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock guard(s->mutex);
            std::optional<WaitHandler> cancelled = s->waiters.remove(id);
            guard.unlock();
            if (cancelled)
              complete_waiter(std::move(*cancelled), boost::asio::error::operation_aborted);
          });
        }
      },
      boost::asio::use_awaitable, std::move(state), std::move(ready));
}

}  // namespace zorvane::runtime::detail
