#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "tests/runtime/async_run.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;

TEST(RunBlockingTest, RunsOffTheIoThreadAndResumesOnIt) {
  // One I/O thread: the task must run elsewhere and the coroutine must come back to it.
  asio::io_context ioc(1);
  std::thread::id io_thread, task_thread, resumed_thread;
  Result<std::string> result = Error("not run");
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        result = co_await run_blocking([&]() -> Result<std::string> {
          task_thread = std::this_thread::get_id();
          return std::string("done");
        });
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "done");
  EXPECT_NE(task_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(RunBlockingTest, ResumesOnTheCallersStrand) {
  asio::io_context ioc(4);
  auto strand = asio::make_strand(ioc);
  bool in_strand_after = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto r = co_await run_blocking([]() -> Result<int> { return 1; });
        EXPECT_TRUE(r.ok());
        in_strand_after = strand.running_in_this_thread();
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(in_strand_after);
}

TEST(RunBlockingTest, ErrorsAndExceptionsBecomeErrors) {
  auto [failed, thrown, thrown_other] =
      test::run_async([]() -> asio::awaitable<std::tuple<Result<int>, Result<int>, Result<void>>> {
        auto failed = co_await run_blocking([]() -> Result<int> { return Error("disk full"); });
        auto thrown =
            co_await run_blocking([]() -> Result<int> { throw std::runtime_error("boom"); });
        auto thrown_other = co_await run_blocking([]() -> Result<void> { throw 42; });
        co_return std::make_tuple(std::move(failed), std::move(thrown), std::move(thrown_other));
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "background task failed");
  ASSERT_FALSE(thrown_other.ok());
  EXPECT_EQ(thrown_other.error().message(), "background task failed");
}

TEST(RunBlockingTest, BlockingTasksDoNotStallTheIoThread) {
  // A task blocks until a timer-driven coroutine on the single I/O thread releases it.
  asio::io_context ioc(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  bool finished = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto task = [released]() -> Result<int> {
          released.wait();
          return 7;
        };
        auto r = co_await run_blocking(std::move(task));
        finished = r.ok() && *r == 7;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        release.set_value();
        co_return;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(finished);
}

TEST(RunBlockingTest, TaskIsReleasedOnceAfterRunning) {
  auto token = std::make_shared<int>(5);
  std::weak_ptr<int> watch = token;
  auto value = test::run_async([token = std::move(token)]() mutable -> asio::awaitable<int> {
    auto task = [held = std::move(token)]() -> Result<int> { return *held; };
    auto r = co_await run_blocking(std::move(task));
    co_return r.ok() ? *r : -1;
  });
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(watch.expired());
}

TEST(RunBlockingTest, ManyConcurrentTasksFromSeveralThreads) {
  constexpr int kTasks = 200;
  std::vector<int> results(kTasks, -1);
  test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          ex,
          [&results, i]() -> asio::awaitable<void> {
            auto r = co_await run_blocking([i]() -> Result<int> { return i * 2; });
            if (r.ok()) results[i] = *r;
          },
          asio::detached);
    }
  });
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i], i * 2);
}

}  // namespace
}  // namespace zorvane::runtime
