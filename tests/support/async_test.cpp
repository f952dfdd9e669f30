/*
 * Tests the coroutine test runner. The tests cover run_async passing back a value or an exception,
 * its thread count, the executor it hands over, its wait for spawned tasks and its time limit.
 * They also cover spawn reporting a task's exception, start and Pending giving a background result
 * when awaited, AsyncPool serving across several runs, and CO_ASSERT_TRUE. Failures that the
 * helpers add themselves are checked with the gtest-spi macros, so that they do not fail this
 * test. sleep_for pauses on a timer, which leaves the thread free for other tasks.
 */
#include "tests/support/async.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"

namespace zorvane::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends only the calling coroutine, for `duration`. Its thread stays free to run other tasks in
// the meantime.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

/// Sets its flag when destroyed.
struct Tripwire {
  // Keeps a reference, so `flag` must outlive the Tripwire; in the time-limit test it lives in the
  // test body, outside the coroutine frame.
  explicit Tripwire(std::atomic<bool>& flag) : flag(flag) {}
  ~Tripwire() { flag = true; }
  std::atomic<bool>& flag;
};

TEST(RunAsync, ReturnsTheValueAndRethrowsWhatTheTaskThrew) {
  EXPECT_EQ(run_async([]() -> asio::awaitable<std::string> { co_return "value"; }), "value");
  const auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // The unreachable co_return makes the lambda a coroutine, so the throw happens while run_async
    // runs it and reaches the caller from there.
    co_return 1;
  };
  try {
    run_async(failing);
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(RunAsync, ServesTheTasksWithAsManyThreadsAsAsked) {
  // Each task holds its thread until all four are running at once (or ten seconds pass),
  // which fewer threads could not do.
  constexpr int kThreads = 4;
  std::atomic<int> arrived = 0;
  std::atomic<int> met = 0;
  const auto task = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int i = 0; i < kThreads; ++i) {
      spawn(ex, [&, ex]() -> asio::awaitable<void> {
        // A spawned task starts at once on the spawning thread: leave it first.
        co_await asio::post(ex, asio::use_awaitable);
        ++arrived;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        // This spins with yield rather than co_await, so each task holds its thread. All four can
        // arrive only if four threads run them at the same time; the ten-second cap ends the spin
        // otherwise.
        while (arrived < kThreads && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        // `met` reaches kThreads only when every task saw all four arrivals; with three threads
        // the fourth task would start only after the others gave up.
        if (arrived == kThreads) ++met;
      });
    }
    co_return;
  };
  run_async(task, {.threads = kThreads});
  EXPECT_EQ(met, kThreads);
}

// run_async returns only after the three 20 ms tasks have ended, so `finished` is already 3 when
// checked.
TEST(RunAsync, GivesTheTaskItsExecutorAndWaitsForEveryTaskItStarted) {
  std::atomic<int> finished = 0;
  const bool same_executor = run_async([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      spawn(ex, [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        ++finished;
      });
    }
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    co_return own == ex;
  });
  EXPECT_TRUE(same_executor);
  EXPECT_EQ(finished, 3);
}

// The one-hour sleep outlasts the 100 ms limit. run_async then adds a failure and throws
// TimeLimitExceeded, and the coroutine frame, with its Tripwire, has been destroyed by the time
// the check runs.
TEST(RunAsync, TimeLimitFailsTheTestAndAbandonsTheTask) {
  std::atomic<bool> destroyed = false;
  const auto endless = [&]() -> asio::awaitable<int> {
    Tripwire tripwire(destroyed);
    co_await sleep_for(1h);
    co_return 1;
  };
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(run_async(endless, {.limit = 100ms}), TimeLimitExceeded),
                          "time limit of 100 ms passed waiting for a task's result");
  EXPECT_TRUE(destroyed) << "the abandoned task is destroyed";
}

// The main task returns 7 at once, but its spawned task sleeps for an hour. The limit then cuts
// short the wait for that task, which adds a failure yet still leaves 7 as the value.
TEST(RunAsync, TimeLimitCoversTheTasksLeftBehind) {
  const auto leaves_one_behind = [](asio::any_io_executor ex) -> asio::awaitable<int> {
    spawn(ex, []() -> asio::awaitable<void> { co_await sleep_for(1h); });
    co_return 7;
  };
  int value = 0;
  EXPECT_NONFATAL_FAILURE(value = run_async(leaves_one_behind, {.limit = 100ms}),
                          "waiting for every task to end");
  EXPECT_EQ(value, 7);
}

// The spawned task's exception does not reach run_async's caller; it becomes a test failure that
// carries what().
TEST(Spawn, WhatATaskThrowsFailsTheTest) {
  const auto task = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    spawn(ex, []() -> asio::awaitable<void> {
      throw std::runtime_error("lost in the background");
      co_return;
    });
    co_return;
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(run_async(task),
                                         "a task ended with an exception: lost in the background");
}

TEST(Start, TheResultOfABackgroundTaskArrivesWhenAwaited) {
  const auto task = [](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    // `go` sends the single value and `gate` receives it; the gate is moved into the started task.
    auto [go, gate] = runtime::make_oneshot<std::string>();
    // The started task waits for what this coroutine sends only after starting it.
    Pending<std::string> pending =
        start(ex, [gate = std::move(gate)]() mutable -> asio::awaitable<std::string> {
          std::optional<std::string> word = co_await gate.recv();
          // A gate that ended without a value would give "none arrived".
          co_return word.value_or("none") + " arrived";
        });
    co_await sleep_for(10ms);
    go.send("result");
    co_return co_await pending.get();
  };
  EXPECT_EQ(run_async(task), "result arrived");
}

TEST(Start, AwaitingRethrowsWhatTheTaskThrew) {
  const auto task = [](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    // The exception is held until the Pending is awaited, and pending.get() then rethrows it
    // inside this coroutine.
    Pending<void> pending = start(ex, []() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      throw std::runtime_error("background failure");
    });
    try {
      co_await pending.get();
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  };
  EXPECT_EQ(run_async(task), "background failure");
}

TEST(AsyncPool, KeepsServingBetweenTheStepsOfATest) {
  // The pool keeps its threads between runs, so the summing task spawned by the first run goes on
  // receiving after that run returns.
  AsyncPool pool;
  auto [sender, receiver] = runtime::make_queue<int>();
  int sum = 0;
  pool.run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    spawn(ex, [&]() -> asio::awaitable<void> {
      while (std::optional<int> n = co_await receiver.recv()) sum += *n;
    });
    co_return;
  });
  // These sends happen outside any run; the summing task picks them up on the pool's threads.
  for (int n = 1; n <= 3; ++n) sender.send(n);
  EXPECT_EQ(pool.run([]() -> asio::awaitable<int> { co_return 5; }), 5);
  { auto gone = std::move(sender); }
  pool.finish();
  EXPECT_EQ(sum, 6);
}

TEST(AsyncPool, TimeLimitFailsTheTestAndFinishesThePool) {
  // The 100 ms here is the limit that the failure message below reports.
  AsyncPool pool(2, 100ms);
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THROW(pool.run([]() -> asio::awaitable<void> { co_await sleep_for(1h); }),
                   TimeLimitExceeded),
      "time limit of 100 ms passed");
  // Once a limit has passed the pool is finished, and asking it for an executor throws
  // logic_error.
  EXPECT_THROW(pool.executor(), std::logic_error);
}

TEST(CoAssertTrue, FailsTheTestAndLeavesTheCoroutine) {
  std::atomic<bool> went_on = false;
  const auto task = [&]() -> asio::awaitable<void> {
    const int two = 2;
    // On a false condition the macro adds gtest's usual message with the streamed note and leaves
    // the coroutine, so `went_on` stays false.
    CO_ASSERT_TRUE(two + 2 == 5) << "with a note";
    went_on = true;
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(run_async(task),
                                         "Value of: two + 2 == 5\n  Actual: false\nExpected: "
                                         "true\nwith a note");
  EXPECT_FALSE(went_on);
  const auto passing = [&]() -> asio::awaitable<void> {
    // A true condition lets the coroutine go on.
    CO_ASSERT_TRUE(went_on == false);
    went_on = true;
  };
  run_async(passing);
  EXPECT_TRUE(went_on);
}

}  // namespace
}  // namespace zorvane::test
