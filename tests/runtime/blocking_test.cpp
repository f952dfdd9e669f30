/*
 * Tests run_blocking, which a coroutine awaits to run a callable returning a Result on another
 * thread and get that Result back. The tests check where the task runs and where the coroutine
 * resumes, on the same I/O thread and the same strand. They also check that errors and exceptions
 * both arrive as error Results and that a blocked task leaves the I/O thread free. The rest cover
 * the callable being destroyed after it ran and many concurrent calls each getting their own
 * result.
 */
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;
using zorvane::test::run_async;
using zorvane::test::spawn;

TEST(RunBlockingTest, RunsOffTheIoThreadAndResumesOnIt) {
  // One I/O thread: the task must run elsewhere and the coroutine must come back to it.
  std::thread::id io_thread, task_thread, resumed_thread;
  // Preset to an error so a run that never assigns it fails the ok check.
  Result<std::string> result = Error("not run");
  run_async(
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        result = co_await run_blocking([&]() -> Result<std::string> {
          task_thread = std::this_thread::get_id();
          return std::string("done");
        });
        resumed_thread = std::this_thread::get_id();
      },
      {.threads = 1});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "done");
  EXPECT_NE(task_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(RunBlockingTest, ResumesOnTheCallersStrand) {
  bool in_strand_after = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The strand is built on the concrete io_context executor, so the given executor must wrap
    // one.
    const auto* io = ex.target<asio::io_context::executor_type>();
    CO_ASSERT_TRUE(io);
    auto strand = asio::make_strand(*io);
    spawn(strand, [&, strand]() -> asio::awaitable<void> {
      auto r = co_await run_blocking([]() -> Result<int> { return 1; });
      EXPECT_TRUE(r.ok());
      // Checked after the await: resumption must happen inside the strand the coroutine was
      // spawned on.
      in_strand_after = strand.running_in_this_thread();
    });
    co_return;
  });
  // This relies on run_async returning only after the spawned coroutine has finished, not just the
  // outer one.
  EXPECT_TRUE(in_strand_after);
}

TEST(RunBlockingTest, ErrorsAndExceptionsBecomeErrors) {
  auto [failed, thrown, thrown_other] =
      run_async([]() -> asio::awaitable<std::tuple<Result<int>, Result<int>, Result<void>>> {
        auto failed = co_await run_blocking([]() -> Result<int> { return Error("disk full"); });
        auto thrown =
            co_await run_blocking([]() -> Result<int> { throw std::runtime_error("boom"); });
        // A thrown value that is not a std::exception is turned into an error as well.
        auto thrown_other = co_await run_blocking([]() -> Result<void> { throw 42; });
        co_return std::make_tuple(std::move(failed), std::move(thrown), std::move(thrown_other));
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
  ASSERT_FALSE(thrown.ok());
  // The exception's own text is not passed on; any throw becomes the same generic message.
  EXPECT_EQ(thrown.error().message(), "background task failed");
  ASSERT_FALSE(thrown_other.ok());
  EXPECT_EQ(thrown_other.error().message(), "background task failed");
}

// If the task ran on the single I/O thread it would wait for a release that only that thread can
// give, and the test would hang.
TEST(RunBlockingTest, BlockingTasksDoNotStallTheIoThread) {
  // A task blocks until a coroutine on the single I/O thread releases it.
  std::promise<void> release;
  auto released = release.get_future().share();
  bool finished = false;
  run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        spawn(ex, [&]() -> asio::awaitable<void> {
          auto task = [released]() -> Result<int> {
            released.wait();
            return 7;
          };
          auto r = co_await run_blocking(std::move(task));
          finished = r.ok() && *r == 7;
        });
        // This coroutine can run only because the first one is suspended in run_blocking while its
        // task blocks.
        spawn(ex, [&]() -> asio::awaitable<void> {
          release.set_value();
          co_return;
        });
        co_return;
      },
      {.threads = 1});
  EXPECT_TRUE(finished);
}

TEST(RunBlockingTest, TaskIsReleasedOnceAfterRunning) {
  auto token = std::make_shared<int>(5);
  // The weak pointer observes whether every owner of the token, including the copy moved into the
  // task, is gone.
  std::weak_ptr<int> watch = token;
  auto value = run_async([token = std::move(token)]() mutable -> asio::awaitable<int> {
    auto task = [held = std::move(token)]() -> Result<int> { return *held; };
    auto r = co_await run_blocking(std::move(task));
    co_return r.ok() ? *r : -1;
  });
  EXPECT_EQ(value, 5);
  // After run_async returns, the task and its capture must already be destroyed.
  EXPECT_TRUE(watch.expired());
}

TEST(RunBlockingTest, ManyConcurrentTasksFromSeveralThreads) {
  constexpr int kTasks = 200;
  std::vector<int> results(kTasks, -1);
  // Each of the 200 coroutines writes only its own slot, so no lock is needed, and a slot left at
  // -1 shows a lost or failed result.
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kTasks; ++i) {
      spawn(ex, [&results, i]() -> asio::awaitable<void> {
        auto r = co_await run_blocking([i]() -> Result<int> { return i * 2; });
        if (r.ok()) results[i] = *r;
      });
    }
  });
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i], i * 2);
}

}  // namespace
}  // namespace zorvane::runtime
