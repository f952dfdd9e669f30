#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/result.hpp"

namespace zorvane::runtime {

/// The process-wide pool for blocking work; created on first use and never destroyed, so a
/// task still blocked at exit cannot hang the process.
boost::asio::thread_pool& blocking_pool();

namespace detail {

/// Completes the awaiting coroutine exactly once: with the task's result, or with
/// Error("background task failed") when the task is dropped without running.
template <class R, class Handler>
class BlockingCompletion {
 public:
  explicit BlockingCompletion(Handler handler)
      : handler_(std::move(handler)), work_(boost::asio::get_associated_executor(*handler_)) {}
  BlockingCompletion(BlockingCompletion&& other) noexcept
      : handler_(std::move(other.handler_)), work_(std::move(other.work_)) {
    other.handler_.reset();
  }
  BlockingCompletion& operator=(BlockingCompletion&&) = delete;
  ~BlockingCompletion() {
    if (handler_) complete(R(Error("background task failed")));
  }

  /// Posts the completion; the work guard is released only afterwards, so the caller's
  /// io_context cannot run out of work (and stop) in between.
  void complete(R result) {
    auto handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(
        work_.get_executor(),
        [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    work_.reset();
  }

 private:
  std::optional<Handler> handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

template <class F>
std::invoke_result_t<F> invoke_guarded(F& f) noexcept {
  try {
    return std::invoke(f);
  } catch (...) {
    return Error("background task failed");
  }
}

}  // namespace detail

/// Runs `f` on the process-wide blocking pool (not on the I/O threads) and resumes on the
/// caller's executor. `f` returns a Result<T>; an exception escaping `f` (or a lost worker)
/// gives Error("background task failed").
/// GCC 12 destroys a capturing lambda written inside a co_await expression twice: give a
/// lambda that captures anything with a destructor a name before awaiting run_blocking.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F fn) {
        using Handler = decltype(handler);
        detail::BlockingCompletion<R, Handler> completion(std::move(handler));
        // The task is destroyed before the caller resumes, so what it holds is released by then.
        boost::asio::post(blocking_pool(), [fn = std::optional<F>(std::move(fn)),
                                            c = std::move(completion)]() mutable {
          R result = detail::invoke_guarded(*fn);
          fn.reset();
          c.complete(std::move(result));
        });
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace zorvane::runtime
