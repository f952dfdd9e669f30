/*
 * Tests the other runtime primitives: a queue with many sender copies and one receiver, a oneshot
 * carrying at most one value, a watch that keeps only the latest value, an AsyncMutex for
 * coroutines, and a ConcurrentMap used from several threads. For the queue, oneshot and watch, the
 * receiving side learns when every sender is gone through an empty or false result. For the queue
 * and oneshot, send returns false once the receiver is gone. The mutex tests cover exclusion
 * across suspensions, try_lock and cancelled waiters, and the map tests cover its operations and
 * concurrent insert and remove.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/concurrent_map.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "tests/support/async.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;
using zorvane::test::run_async;
using zorvane::test::spawn;

TEST(QueueTest, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto received = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, rx] = make_queue<std::string>();
    // Copies of the sender share one queue, which ends only when the last copy is gone.
    auto copy = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(copy.send("b"));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(copy.send("c"));
    std::vector<std::string> out;
    // One item is read before the last sender goes, leaving b and c still queued.
    out.push_back(*co_await rx.recv());
    {
      auto gone = std::move(copy);  // the last sender: queued items still arrive, then the end
    }
    while (auto item = co_await rx.recv()) out.push_back(*item);
    out.push_back("end");
    co_return out;
  });
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c", "end"}));
}

TEST(QueueTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // Once the receiver is destroyed, is_closed turns true and sends are refused.
  EXPECT_FALSE(tx.send(2));
}

TEST(QueueTest, ManyProducersOnThreadsOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = make_queue<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer thread holds its own sender copy, and the queue ends only after all of them
    // and the original are released.
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send(p * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  auto per_producer = run_async([&rx]() -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    while (auto item = co_await rx.recv()) seen[*item / kEach].push_back(*item % kEach);
    co_return seen;
  });
  for (auto& t : producers) t.join();
  ASSERT_EQ(per_producer.size(), static_cast<std::size_t>(kProducers));
  for (const auto& [p, items] : per_producer) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kEach)) << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(items[i], i) << p;
  }
}

TEST(OneshotTest, DeliversTheValueOrTheSendersDeparture) {
  auto results = run_async([]() -> asio::awaitable<std::vector<std::optional<int>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<int>> out;
    {
      auto [tx, rx] = make_oneshot<int>();
      // Moving the sender into a shared_ptr lets the posted handler own it, and the send runs from
      // that handler rather than inline.
      asio::post(ex, [tx = std::make_shared<OneshotSender<int>>(std::move(tx))] { tx->send(42); });
      out.push_back(co_await rx.recv());
    }
    {
      auto [tx, rx] = make_oneshot<int>();
      // Destroying the only sender without sending makes recv return nullopt.
      asio::post(
          ex, [tx = std::make_shared<OneshotSender<int>>(std::move(tx))]() mutable { tx.reset(); });
      out.push_back(co_await rx.recv());
    }
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<std::optional<int>>{42, std::nullopt}));
}

TEST(OneshotTest, SendFailsWithoutReceiverAndAfterTheFirstValue) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(1));
  // A oneshot takes one value; the second send is refused even though the receiver is alive.
  EXPECT_FALSE(tx.send(2));
  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(3));
}

TEST(WatchTest, ReceiversSeeTheLatestValueAndTheClose) {
  auto log = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, rx] = make_watch<std::string>("idle");
    std::vector<std::string> log;
    log.push_back(rx.borrow());
    tx.send("running");
    // Two sends before any wait: changed reports a change and borrow shows only the latest,
    // interrupted.
    tx.send("interrupted");  // intermediate values may be skipped
    // Each await is its own statement: GCC 12 mis-orders a co_await inside a conditional
    // expression.
    bool changed = co_await rx.changed();
    log.push_back(changed ? rx.borrow() : "closed");
    // other subscribes before done is sent and then sees done as a change.
    auto other = tx.subscribe();
    tx.send("done");
    changed = co_await other.changed();
    log.push_back(changed ? other.borrow_and_update() : "closed");
    // rx also sees done, since each receiver tracks changes on its own.
    changed = co_await rx.changed();
    log.push_back(changed ? rx.borrow() : "closed");
    { auto gone = std::move(tx); }
    // With the sender gone, changed returns false.
    changed = co_await rx.changed();
    log.push_back(changed ? rx.borrow() : "closed");
    co_return log;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"idle", "interrupted", "done", "done", "closed"}));
}

TEST(WatchTest, WaitingReceiverIsWokenFromAnotherThread) {
  auto [tx, rx] = make_watch<int>(0);
  // The flag only holds the setter until the coroutine has started; the send may still land before
  // changed suspends, and the value 5 is read either way.
  std::atomic<bool> waiting{false};
  std::thread setter([&, sender = std::move(tx)]() mutable {
    while (!waiting) std::this_thread::yield();
    sender.send(5);
  });
  auto value = run_async([&]() -> asio::awaitable<int> {
    waiting = true;
    bool changed = co_await rx.changed();
    co_return changed ? rx.borrow() : -1;
  });
  setter.join();
  EXPECT_EQ(value, 5);
}

TEST(AsyncMutexTest, ExcludesAcrossSuspensionsAndThreads) {
  // Each holder reads, suspends, then writes back: without exclusion increments get lost.
  constexpr int kTasks = 16;
  constexpr int kRounds = 50;
  AsyncMutex mutex;
  int counter = 0;  // guarded by mutex
  int inside = 0;   // guarded by mutex
  bool overlapped = false;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int t = 0; t < kTasks; ++t) {
      spawn(ex, [&]() -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
          AsyncLock lock = co_await mutex.lock();
          // inside counts current holders; any value above 1 means two held the lock at once.
          if (++inside != 1) overlapped = true;
          int seen = counter;
          // Suspending between the read and the write is where an increment would be lost without
          // exclusion.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
          --inside;
        }
      });
    }
  });
  EXPECT_FALSE(overlapped);
  // All 800 increments must survive.
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutexTest, TryLockAndCancelledWaiters) {
  auto outcome = run_async([]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    AsyncMutex mutex;
    // try_lock succeeds on a free mutex, while a second try_lock during that hold returns a lock
    // that does not own it.
    AsyncLock held = mutex.try_lock();
    std::string out = held.owns_lock() ? "locked" : "not locked";
    out += mutex.try_lock().owns_lock() ? " twice" : " once";
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    // The waiter loses to the timer and is cancelled, which must not leave the mutex stuck.
    auto raced = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
    out += raced.index() == 1 ? ", waiter timed out" : ", waiter got it";
    held.unlock();
    // After unlock a new lock succeeds, showing the cancelled waiter no longer blocks it.
    AsyncLock again = co_await mutex.lock();
    out += again.owns_lock() ? ", relocked" : "";
    co_return out;
  });
  EXPECT_EQ(outcome, "locked once, waiter timed out, relocked");
}

TEST(ConcurrentMapTest, BasicOperations) {
  ConcurrentMap<std::string, int> map;
  // insert returns the value it replaced, or nullopt for a new key; try_insert leaves an existing
  // key alone and reports false.
  EXPECT_EQ(map.insert("a", 1), std::nullopt);
  EXPECT_EQ(map.insert("a", 2), std::optional<int>(1));
  EXPECT_FALSE(map.try_insert("a", 3));
  EXPECT_TRUE(map.try_insert("b", 4));
  EXPECT_EQ(map.get("a"), std::optional<int>(2));
  // with returns the function's result and keeps its change, so b is now 40; for a missing key it
  // returns an empty value.
  EXPECT_EQ(map.with("b", [](int& v) { return v *= 10; }), std::optional<int>(40));
  EXPECT_FALSE(map.with("zz", [](int& v) { v = 0; }));
  EXPECT_TRUE(map.contains("b"));
  // Only b, now 40, exceeds 10; a stays at 2.
  EXPECT_EQ(map.erase_if([](const std::string&, int v) { return v > 10; }), 1u);
  EXPECT_EQ(map.remove("a"), std::optional<int>(2));
  EXPECT_EQ(map.remove("a"), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ConcurrentMapTest, ThreadsInsertAndRemoveWithoutLoss) {
  ConcurrentMap<int, int> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own key range t * 10000 + i and after every odd i removes the even key
    // before it, so 1000 odd keys per thread remain.
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 2000; ++i) {
        map.insert(t * 10000 + i, i);
        if (i % 2 == 1) {
          EXPECT_EQ(map.remove(t * 10000 + i - 1), std::optional<int>(i - 1));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 1000 odd keys remain, and the snapshot shows only odd values are left.
  EXPECT_EQ(map.size(), 4u * 1000u);
  for (const auto& [k, v] : map.snapshot()) EXPECT_EQ(v % 2, 1) << k;
}

}  // namespace
}  // namespace zorvane::runtime
