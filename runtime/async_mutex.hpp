#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace zorvane::runtime {

class AsyncMutex;

/// Ownership of an AsyncMutex; unlocks when destroyed or on unlock().
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { unlock(); }
  bool owns_lock() const { return mutex_ != nullptr; }
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncLock(std::shared_ptr<detail::Waitable> state) : mutex_(std::move(state)) {}
  std::shared_ptr<detail::Waitable> mutex_;
};

/// A mutex for coroutines: lock() suspends instead of blocking the thread, so it may be held
/// across co_await. Not fair: a newcomer can take a just-released lock before a woken waiter.
class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<State>()) {}

  boost::asio::awaitable<AsyncLock> lock() {
    for (;;) {
      if (auto l = try_lock(); l.owns_lock()) co_return l;
      co_await detail::wait_until(state_, [s = state_.get()] { return !s->locked; });
    }
  }

  /// The lock when it is free right now; otherwise a lock that owns nothing.
  AsyncLock try_lock() {
    std::lock_guard guard(state_->mutex);
    if (state_->locked) return AsyncLock();
    state_->locked = true;
    return AsyncLock(state_);
  }

 private:
  friend class AsyncLock;
  struct State : detail::Waitable {
    bool locked = false;  // guarded by mutex
  };
  static void release(detail::Waitable& w) {
    auto& s = static_cast<State&>(w);
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard guard(s.mutex);
      s.locked = false;
      s.waiters.take_one(woken);
    }
    detail::wake(woken);
  }
  std::shared_ptr<State> state_;
};

inline void AsyncLock::unlock() {
  if (auto m = std::exchange(mutex_, nullptr)) AsyncMutex::release(*m);
}

}  // namespace zorvane::runtime
