/*
 * Tests the bounded broadcast channel from make_broadcast, where each subscribe() creates a
 * BroadcastReceiver with its own read position over a ring of the given capacity. A receiver that
 * falls behind loses the oldest items and first reads a lag count giving how many it missed.
 * Copies of a BroadcastSender feed the same channel, and it closes once every sender is gone and a
 * receiver has drained what is left. The tests cover try_recv, the awaitable recv and its
 * cancellation, shared ownership of items, and senders and receivers on several threads.
 */
#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;
using zorvane::test::run_async;
using zorvane::test::spawn;

/// Drains what a receiver holds right now: values as their number, lags as "lag N", the close as
/// "closed".
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
  // Collects results until try_recv has nothing pending, breaking at the close so it is reported
  // once.
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (r->value) {
      out.push_back(std::to_string(*r->value));
    } else if (r->lagged) {
      out.push_back("lag " + std::to_string(r->lagged));
    } else {
      out.push_back("closed");
      break;
    }
  }
  return out;
}

TEST(BroadcastTest, LaggingReceiversLoseTheOldestAndLearnHowMany) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<std::string> seen;
  };
  // Worked case: capacity 4 with 10 sent keeps only 6 to 9, so the reader first learns it missed 6
  // items, 0 to 5.
  const std::vector<Case> cases = {
      {4, 3, {"0", "1", "2"}},
      {4, 4, {"0", "1", "2", "3"}},
      {4, 5, {"lag 1", "1", "2", "3", "4"}},
      {4, 10, {"lag 6", "6", "7", "8", "9"}},
      {1, 3, {"lag 2", "2"}},
      {0, 3, {"lag 2", "2"}},  // capacity 0 is raised to 1
  };
  for (const auto& c : cases) {
    auto tx = make_broadcast<int>(c.capacity);
    auto rx = tx.subscribe();
    // Each send reports success because a receiver exists.
    for (int i = 0; i < c.sent; ++i) EXPECT_TRUE(tx.send(i));
    EXPECT_EQ(drain(rx), c.seen) << "capacity " << c.capacity << ", sent " << c.sent;
  }
}

TEST(BroadcastTest, EachReceiverKeepsItsOwnPosition) {
  auto tx = make_broadcast<int>(4);
  auto early = tx.subscribe();
  tx.send(0);
  tx.send(1);
  // late subscribes after 0 and 1 were sent, so its position starts at the next send.
  auto late = tx.subscribe();  // sees only what is sent from now on
  tx.send(2);
  EXPECT_EQ(drain(late), (std::vector<std::string>{"2"}));
  tx.send(3);
  tx.send(4);
  tx.send(5);
  // early never read: with capacity 4 and 0 to 5 sent, 0 and 1 were overwritten, so it sees lag 2
  // and then 2 to 5.
  EXPECT_EQ(drain(early), (std::vector<std::string>{"lag 2", "2", "3", "4", "5"}));
  // Draining late earlier moved only its own position; it now gets 3 to 5 without a lag.
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(BroadcastTest, SendWithoutReceiversFailsAndIsNotKept) {
  auto tx = make_broadcast<int>(8);
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With no receiver, send returns false and the item is not buffered, which is why the later
  // subscriber sees only 4.
  EXPECT_FALSE(tx.send(1));
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_TRUE(tx.send(2));
  }
  // Destroying the receiver lowers the count again.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(3));
  auto rx = tx.subscribe();
  tx.send(4);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"4"}));
}

TEST(BroadcastTest, ClosesWhenTheLastSenderGoesAfterDraining) {
  auto tx = std::make_optional(make_broadcast<int>(8));
  auto rx = tx->subscribe();
  // The copy is a second sender on the same channel, so closing waits for both.
  auto copy = std::make_optional(*tx);
  tx->send(1);
  tx.reset();
  copy->send(2);
  // Dropping one of two senders does not close the channel.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2"}));
  copy.reset();
  // Once the last sender is gone, the drained receiver reads the close.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"closed"}));
}

TEST(BroadcastTest, OneSharedCopyReleasedWhenEveryReceiverHasIt) {
  auto tx = make_broadcast<std::shared_ptr<const std::string>>(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  // This receiver subscribes but never reads, and is destroyed before the check.
  auto dropped = std::make_optional(tx.subscribe());
  auto event = std::make_shared<const std::string>("event");
  std::weak_ptr<const std::string> watch = event;
  tx.send(std::move(event));
  auto take = [](BroadcastReceiver<std::shared_ptr<const std::string>>& rx) {
    auto r = rx.try_recv();
    return r && r->value ? *r->value : nullptr;
  };
  auto got_a = take(a);
  auto got_b = take(b);
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a.get(), got_b.get());  // the same object, not a copy
  dropped.reset();                      // a receiver that never reads must not keep the item alive
  got_a.reset();
  got_b.reset();
  // Expiry shows the channel released its own copy once every remaining receiver had taken the
  // item.
  EXPECT_TRUE(watch.expired());
}

TEST(BroadcastTest, WaitingReceiversAreWokenBySendAndByClose) {
  auto log = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    // The sender lives in a shared optional so the spawned coroutine can reset it, which closes
    // the channel for the waiting receiver.
    auto tx = std::make_shared<std::optional<BroadcastSender<int>>>(make_broadcast<int>(16));
    auto rx = (*tx)->subscribe();
    // A separate coroutine sends after timer waits, so the receiver is already suspended.
    spawn(ex, [tx]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 3; ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        (*tx)->send(i);
      }
      tx->reset();
    });
    std::vector<std::string> log;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.closed) break;
      // A lag would be logged as lag; none is expected since capacity 16 holds all three items.
      log.push_back(r.value ? std::to_string(*r.value) : "lag");
    }
    log.push_back("closed");
    co_return log;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"0", "1", "2", "closed"}));
}

TEST(BroadcastTest, ConcurrentSendersAndReceiversOnSeveralThreads) {
  // Four sender threads, three receiving coroutines on a four-thread io_context; the capacity
  // holds everything, so each receiver must see every item, each sender's items in order.
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  constexpr int kReceivers = 3;
  std::vector<std::map<int, std::vector<int>>> seen(kReceivers);
  // Capacity equals the 20000 items sent in all, so no receiver can lag and each must see
  // everything.
  auto tx = std::make_optional(make_broadcast<int>(kSenders * kPerSender));
  std::vector<BroadcastReceiver<int>> receivers;
  for (int r = 0; r < kReceivers; ++r) receivers.push_back(tx->subscribe());
  std::thread senders([&] {
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      // Each sender thread captures its own copy of the sender.
      threads.emplace_back([s, sender = *tx] {
        for (int i = 0; i < kPerSender; ++i) sender.send(s * kPerSender + i);
      });
    }
    for (auto& t : threads) t.join();
    // Dropping tx after all sender threads have joined releases the last sender, which ends every
    // receiver's loop.
    tx.reset();
  });
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int r = 0; r < kReceivers; ++r) {
      spawn(ex, [&, r]() -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await receivers[r].recv();
          if (got.closed) break;
          EXPECT_EQ(got.lagged, 0u);
          // Items are grouped by sender and stored by index within it, e.g. 12345 goes to sender 2
          // as index 2345, so order per sender can be checked.
          if (got.value) seen[r][*got.value / kPerSender].push_back(*got.value % kPerSender);
        }
      });
    }
    co_return;
  });
  senders.join();
  for (int r = 0; r < kReceivers; ++r) {
    ASSERT_EQ(seen[r].size(), static_cast<std::size_t>(kSenders)) << r;
    for (const auto& [s, items] : seen[r]) {
      ASSERT_EQ(items.size(), static_cast<std::size_t>(kPerSender)) << r << "/" << s;
      for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(items[i], i) << r << "/" << s;
    }
  }
}

TEST(BroadcastTest, SlowReceiverNeverHoldsUpSendersOrMemory) {
  auto tx = make_broadcast<std::shared_ptr<int>>(16);
  auto rx = tx.subscribe();
  auto first = std::make_shared<int>(0);
  std::weak_ptr<int> watch = first;
  tx.send(std::move(first));
  // Every send succeeds although the receiver never reads, so a slow receiver does not block
  // senders.
  for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(tx.send(std::make_shared<int>(i)));
  // The first item was overwritten after 16 later sends, so its last reference is gone.
  EXPECT_TRUE(watch.expired());  // overwritten, not queued without bound
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  // 1001 items were sent and 16 remain, so 985 are reported lost and the next value is 985, the
  // oldest one kept.
  EXPECT_EQ(r->lagged, 1001u - 16u);
  r = rx.try_recv();
  ASSERT_TRUE(r && r->value);
  EXPECT_EQ(**r->value, 1001 - 16);
}

TEST(BroadcastTest, RecvCanBeCancelled) {
  auto outcome = run_async([]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto tx = make_broadcast<int>(4);
    auto rx = tx.subscribe();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    // Nothing is sent, so the timer wins and the recv is cancelled; the receiver must stay usable
    // afterwards.
    auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    std::string out = first.index() == 1 ? "timeout" : "item";
    tx.send(7);
    // After the cancelled wait, the receiver still gets the item sent later.
    auto second = co_await rx.recv();
    out += second.value ? " then " + std::to_string(*second.value) : " then nothing";
    co_return out;
  });
  EXPECT_EQ(outcome, "timeout then 7");
}

}  // namespace
}  // namespace zorvane::runtime
