#include "bin/zorvane/relay/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::relay {
namespace {

namespace asio = boost::asio;
using Lane = Outbox::Lane;
using Frames = std::vector<std::string>;

TEST(OutboxTest, RepliesLeaveBeforeEventsQueuedEarlierAndEachLaneKeepsItsOrder) {
  const Outbox outbox;
  ASSERT_TRUE(outbox.push("e1", Lane::Event));
  ASSERT_TRUE(outbox.push("e2", Lane::Event));
  ASSERT_TRUE(outbox.push("r1", Lane::Reply));
  ASSERT_TRUE(outbox.push("e3", Lane::Event));
  ASSERT_TRUE(outbox.push("r2", Lane::Reply));
  Frames taken;
  ASSERT_TRUE(outbox.try_take(taken, 1024));
  EXPECT_EQ(taken, (Frames{"r1", "r2", "e1", "e2", "e3"}));
  EXPECT_FALSE(outbox.try_take(taken, 1024));
}

TEST(OutboxTest, ABatchStopsAtItsSizeButTakesAtLeastOneFrame) {
  const Outbox outbox;
  outbox.push(std::string(10, 'a'), Lane::Event);
  outbox.push(std::string(10, 'b'), Lane::Event);
  outbox.push(std::string(10, 'c'), Lane::Reply);
  Frames taken;
  ASSERT_TRUE(outbox.try_take(taken, 5));
  EXPECT_EQ(taken, (Frames{std::string(10, 'c')}));
  ASSERT_TRUE(outbox.try_take(taken, 15));
  EXPECT_EQ(taken, (Frames{std::string(10, 'a'), std::string(10, 'b')}));
}

TEST(OutboxTest, AFrameThatWouldPassTheBoundClosesItAndEndsTheWaiters) {
  const Outbox outbox(100);
  ASSERT_TRUE(outbox.push(std::string(60, 'a'), Lane::Event));
  Frames taken;
  ASSERT_TRUE(outbox.try_take(taken, 1024));
  // Taken bytes no longer count.
  ASSERT_TRUE(outbox.push(std::string(60, 'b'), Lane::Event));
  EXPECT_FALSE(outbox.overflowed());
  EXPECT_FALSE(outbox.push(std::string(41, 'c'), Lane::Reply));
  EXPECT_TRUE(outbox.overflowed());
  EXPECT_FALSE(outbox.push("d", Lane::Reply));
  bool took = true;
  test::run_async([&]() -> asio::awaitable<void> {
    co_await outbox.closed();
    took = co_await outbox.take(taken, 1024);
  });
  EXPECT_FALSE(took);
  EXPECT_TRUE(taken.empty());
}

TEST(OutboxTest, ClosingWakesATakerAndRefusesFurtherFrames) {
  const Outbox outbox;
  bool took = true;
  Frames taken;
  test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [outbox] { outbox.close(); });
    took = co_await outbox.take(taken, 1024);
  });
  EXPECT_FALSE(took);
  EXPECT_FALSE(outbox.overflowed());
  EXPECT_FALSE(outbox.push("late", Lane::Reply));
}

}  // namespace
}  // namespace zorvane::relay
