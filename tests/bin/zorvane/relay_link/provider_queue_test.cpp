/*
 * Checks ProviderQueue through coroutines run on a test executor. push takes an executor, a
 * handover coroutine and its size in bytes, and returns whether the queue took it. Handovers run
 * one at a time in push order, a handover that throws does not stop the ones behind it, and limits
 * on waiting messages and bytes refuse pushes until a held handover finishes.
 */
#include "bin/zorvane/relay_link/provider_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/oneshot.hpp"
#include "tests/support/async.hpp"

namespace zorvane::relay_link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// A handover that takes `delay` and then records `n`.
asio::awaitable<void> record_after(std::vector<int>& out, int n, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  out.push_back(n);
}

// Throws before any suspension; order still reaching 5 shows the queue goes on after it.
asio::awaitable<void> fail() {
  throw std::runtime_error("handover failed");
  co_return;
}

TEST(ProviderQueueTest, HandsOverOneAtATimeInTheOrderPushedAndGoesOnAfterAFailure) {
  std::vector<int> order;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const ProviderQueue queue;
    // A slow first handover must not be overtaken by the quick ones behind it.
    EXPECT_TRUE(queue.push(ex, record_after(order, 0, 30ms), 1));
    EXPECT_TRUE(queue.push(ex, fail(), 1));
    for (int n = 1; n < 6; ++n) EXPECT_TRUE(queue.push(ex, record_after(order, n, 0ms), 1));
    co_return;
  });
  // 0 comes first although it waits 30 ms, so no handover overlapped it; 1 through 5 after the
  // failure show the queue continued.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ProviderQueueTest, RefusesBeyondItsBoundsAndTakesMoreOnceHandedOver) {
  struct Case {
    std::size_t max_messages, max_bytes, bytes;
    int accepted;  // of five pushes while the first handover is held
  };
  // Each case makes five pushes of c.bytes while the first is held. A limit of 3 messages takes 3.
  // A limit of 25 bytes takes 2, because 20 fits and 30 does not. A limit of 5 bytes still takes
  // the first push of 10, but no other.
  const Case cases[] = {{3, 1000, 10, 3}, {10, 25, 10, 2}, {10, 5, 10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("messages " + std::to_string(c.max_messages) + ", bytes " +
                 std::to_string(c.max_bytes));
    std::vector<int> order;
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      const ProviderQueue queue(c.max_messages, c.max_bytes);
      // The held handover waits on this oneshot, so it stays in progress and counts against the
      // limits until release.send.
      auto [release, released] = runtime::make_oneshot<bool>();
      auto held = [](std::vector<int>& out,
                     runtime::OneshotReceiver<bool> gate) -> asio::awaitable<void> {
        (void)co_await gate.recv();
        out.push_back(0);
      };
      int accepted = queue.push(ex, held(order, std::move(released)), c.bytes) ? 1 : 0;
      // push returns bool, added here as 0 or 1.
      for (int n = 1; n < 5; ++n) accepted += queue.push(ex, record_after(order, n, 0ms), c.bytes);
      EXPECT_EQ(accepted, c.accepted);
      EXPECT_NE(queue.full_message().find("too many messages waiting for the provider"),
                std::string::npos);
      // The 20 ms wait gives the accepted handovers, each with a 0 ms delay, time to finish.
      release.send(true);
      asio::steady_timer timer(ex);
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
      // Handed over: there is room again.
      EXPECT_TRUE(queue.push(ex, record_after(order, 9, 0ms), c.bytes));
    });
    // Accepted pushes ran in order 0 to accepted-1 and the later push 9 ran last; refused pushes
    // never ran.
    std::vector<int> expected;
    for (int n = 0; n < c.accepted; ++n) expected.push_back(n);
    expected.push_back(9);
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
}  // namespace zorvane::relay_link
