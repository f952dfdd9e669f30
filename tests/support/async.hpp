#pragma once

// The one way tests run coroutines: on an io_context served by one thread, as the agent runs
// its tasks, unless a test asks for more threads; with a time limit on every wait so that a
// task that never ends fails its test instead of hanging it.
//
// A task is an awaitable or a function returning one; a function that takes an executor is
// called with the executor it runs on. run_async() and AsyncPool::run() keep the task where
// the caller has it; spawn() and start() keep their own copy, so give them the lambda itself,
// not the awaitable of a capturing lambda (whose captures would go with the temporary). Like
// co_spawn, spawn() and start() called on one of the executor's threads run the task there at
// once, up to its first suspension.
//
// When a limit passes, the tasks still on the io_context are abandoned: the io_context is
// stopped and destroyed with them. Work running elsewhere (runtime::run_blocking) cannot be
// abandoned that way and must not outlive its test.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/oneshot.hpp"

/// In a coroutine returning awaitable<void>: when `cond` is false, fails the current test and
/// leaves the coroutine; more text may be streamed after it, as after ASSERT_TRUE.
#define CO_ASSERT_TRUE(cond)       \
  switch (0)                       \
  case 0:                          \
  default:                         \
    if (static_cast<bool>(cond)) { \
    } else                         \
      co_return ADD_FAILURE() << "Value of: " #cond "\n  Actual: false\nExpected: true\n"

namespace zorvane::test {

/// How long a test waits for its tasks unless it says otherwise.
inline constexpr std::chrono::milliseconds kAsyncLimit = std::chrono::seconds(60);

/// Thrown by a wait for a result once the time limit has passed and the test has been failed.
class TimeLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class A>
struct IsAwaitable : std::false_type {};
template <class T, class E>
struct IsAwaitable<boost::asio::awaitable<T, E>> : std::true_type {};

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

/// The awaitable of `task`: the task itself, or what calling it gives.
template <class Task>
auto launch(Task& task, const boost::asio::any_io_executor& executor) {
  if constexpr (IsAwaitable<std::remove_cv_t<Task>>::value) {
    return std::move(task);
  } else if constexpr (std::is_invocable_v<Task&, boost::asio::any_io_executor>) {
    return task(executor);
  } else {
    return task();
  }
}

/// Runs `task`, which lives in this coroutine's frame (a reference when Task is one).
template <class Task>
auto own(Task task) -> decltype(launch(task, std::declval<boost::asio::any_io_executor>())) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  co_return co_await launch(task, executor);
}

template <class Task>
using Own = decltype(own<Task>(std::declval<Task>()));

}  // namespace detail

/// The value a task completes with (void included).
template <class Task>
using TaskValue = typename detail::AwaitableValue<detail::Own<std::decay_t<Task>>>::type;

/// An io_context served by a fixed number of threads for as long as the object lives, for
/// tests whose objects keep running tasks between the steps the test takes.
class AsyncPool {
 public:
  /// Starts `threads` threads serving a new io_context; each wait is limited to `limit`.
  explicit AsyncPool(int threads = 1, std::chrono::milliseconds limit = kAsyncLimit);
  /// Waits for the tasks still running, as finish() does.
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  /// The executor of the io_context; throws std::logic_error once the pool has finished.
  boost::asio::any_io_executor executor() const;

  /// Runs `task` on the pool and waits, on the calling thread (never one of the pool's), for
  /// its value or rethrows what it threw; when the limit passes first, fails the test,
  /// abandons every task and throws TimeLimitExceeded.
  template <class Task>
  TaskValue<Task> run(Task&& task);

  /// Waits until every task has ended and stops the threads; when the limit passes first,
  /// fails the test and abandons the tasks. Later calls do nothing.
  void finish() { finish(limit_); }
  /// finish() with a limit of its own.
  void finish(std::chrono::milliseconds limit);

 private:
  /// Fails the test for the limit that has passed, then stops the threads and destroys the
  /// io_context with the tasks still on it.
  void abandon(std::chrono::milliseconds limit, const char* waiting_for);
  void serve();

  std::chrono::milliseconds limit_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  int serving_ = 0;  // threads inside io_context::run(); guarded by mutex_
};

/// How run_async() runs its task.
struct RunOptions {
  int threads = 1;                                ///< threads serving the io_context
  std::chrono::milliseconds limit = kAsyncLimit;  ///< time for the task and all it started
};

/// Runs `task` on a fresh io_context served by `options.threads` threads until it and every
/// task started there have ended; returns its value or rethrows what it threw. When the limit
/// passes first, fails the test and abandons the tasks (throwing TimeLimitExceeded when the
/// task itself has not ended).
template <class Task>
TaskValue<Task> run_async(Task&& task, RunOptions options = {});

/// Starts `task` in the background, where run_async() and AsyncPool::finish() wait for it;
/// what it throws fails the test. The task must complete with no value.
template <class Task>
void spawn(const boost::asio::any_io_executor& executor, Task task);

/// The result of a task started with start().
template <class T>
class Pending {
 public:
  /// Waits for the task; returns its value or rethrows what it threw. Call it once.
  boost::asio::awaitable<T> get();

 private:
  template <class Task>
  friend Pending<TaskValue<Task>> start(const boost::asio::any_io_executor&, Task);
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::variant<std::exception_ptr, Stored>;
  explicit Pending(runtime::OneshotReceiver<Outcome> receiver) : receiver_(std::move(receiver)) {}
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> op,
                                              runtime::OneshotSender<Outcome> sender);
  runtime::OneshotReceiver<Outcome> receiver_;
};

/// Starts `task` in the background; its result is awaited later through the Pending.
template <class Task>
Pending<TaskValue<Task>> start(const boost::asio::any_io_executor& executor, Task task);

// ---------------------------------------------------------------------------------------------

namespace detail {

/// Fails the current test for an exception that ended a spawned task.
void report_escaped(std::exception_ptr error);

/// The time left until `deadline`, never negative.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline);

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op, std::promise<T>& promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      promise.set_value();
    } else {
      // The value is taken before the promise is kept: the waiting test goes on at once.
      std::optional<T> value;
      value.emplace(co_await std::move(op));
      promise.set_value(std::move(*value));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

template <class Task>
TaskValue<Task> AsyncPool::run(Task&& task) {
  using T = TaskValue<Task>;
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  boost::asio::co_spawn(
      executor(), detail::fulfil<T>(detail::own<std::remove_reference_t<Task>&>(task), promise),
      boost::asio::detached);
  if (result.wait_for(limit_) != std::future_status::ready) {
    abandon(limit_, "a task's result");
    throw TimeLimitExceeded("time limit passed");
  }
  return result.get();
}

template <class Task>
TaskValue<Task> run_async(Task&& task, RunOptions options) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  AsyncPool pool(options.threads, options.limit);
  if constexpr (std::is_void_v<TaskValue<Task>>) {
    pool.run(task);
    pool.finish(detail::remaining(deadline));
  } else {
    TaskValue<Task> value = pool.run(task);
    pool.finish(detail::remaining(deadline));
    return value;
  }
}

template <class Task>
void spawn(const boost::asio::any_io_executor& executor, Task task) {
  static_assert(std::is_void_v<TaskValue<Task>>, "spawn() takes tasks without a value");
  boost::asio::co_spawn(executor, detail::own<Task>(std::move(task)), [](std::exception_ptr e) {
    if (e) detail::report_escaped(e);
  });
}

template <class T>
boost::asio::awaitable<T> Pending<T>::get() {
  std::optional<Outcome> outcome = co_await receiver_.recv();
  if (!outcome) throw std::logic_error("the background task was abandoned or already awaited");
  if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
  if constexpr (!std::is_void_v<T>) co_return std::get<Stored>(std::move(*outcome));
}

template <class T>
boost::asio::awaitable<void> Pending<T>::deliver(boost::asio::awaitable<T> op,
                                                 runtime::OneshotSender<Outcome> sender) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      sender.send(Outcome(std::in_place_type<Stored>));
    } else {
      std::optional<T> value;
      value.emplace(co_await std::move(op));
      sender.send(Outcome(std::in_place_type<Stored>, std::move(*value)));
    }
  } catch (...) {
    sender.send(Outcome(std::current_exception()));
  }
}

template <class Task>
Pending<TaskValue<Task>> start(const boost::asio::any_io_executor& executor, Task task) {
  using P = Pending<TaskValue<Task>>;
  auto [sender, receiver] = runtime::make_oneshot<typename P::Outcome>();
  boost::asio::co_spawn(executor, P::deliver(detail::own<Task>(std::move(task)), std::move(sender)),
                        boost::asio::detached);
  return P(std::move(receiver));
}

}  // namespace zorvane::test
