#include "runtime/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::runtime {
namespace {

namespace asio = boost::asio;
using TextOutbox = Outbox<std::string>;
using Lane = TextOutbox::Lane;
using Push = TextOutbox::Push;
using Frames = std::vector<std::string>;

TEST(OutboxTest, UrgentFramesLeaveBeforeOthersQueuedEarlierAndEachLaneKeepsItsOrder) {
  const TextOutbox outbox;
  ASSERT_EQ(Push::Queued, outbox.push("e1", Lane::Normal));
  ASSERT_EQ(Push::Queued, outbox.push("e2", Lane::Normal));
  ASSERT_EQ(Push::Queued, outbox.push("r1", Lane::Urgent));
  ASSERT_EQ(Push::Queued, outbox.push("e3", Lane::Normal));
  ASSERT_EQ(Push::Queued, outbox.push("r2", Lane::Urgent));
  Frames taken;
  ASSERT_TRUE(outbox.try_take(taken, 1024));
  EXPECT_EQ(taken, (Frames{"r1", "r2", "e1", "e2", "e3"}));
  EXPECT_FALSE(outbox.try_take(taken, 1024));
}

TEST(OutboxTest, ABatchStopsAtItsSizeButTakesAtLeastOneFrame) {
  const TextOutbox outbox;
  outbox.push(std::string(10, 'a'), Lane::Normal);
  outbox.push(std::string(10, 'b'), Lane::Normal);
  outbox.push(std::string(10, 'c'), Lane::Urgent);
  Frames taken;
  ASSERT_TRUE(outbox.try_take(taken, 5));
  EXPECT_EQ(taken, (Frames{std::string(10, 'c')}));
  ASSERT_TRUE(outbox.try_take(taken, 15));
  EXPECT_EQ(taken, (Frames{std::string(10, 'a'), std::string(10, 'b')}));
}

TEST(OutboxTest, AFrameThatWouldPassTheBoundClosesItAndEndsTheWaiters) {
  const TextOutbox outbox(100);
  ASSERT_EQ(Push::Queued, outbox.push(std::string(60, 'a'), Lane::Normal));
  Frames taken;
  ASSERT_TRUE(outbox.try_take(taken, 1024));
  // Taken frames count until the writer has sent them.
  {
    const TextOutbox held(100);
    ASSERT_EQ(Push::Queued, held.push(std::string(60, 'a')));
    Frames in_flight;
    ASSERT_TRUE(held.try_take(in_flight, 1024));
    EXPECT_EQ(Push::Overflowed, held.push(std::string(60, 'b')));
  }
  outbox.sent(taken);
  ASSERT_EQ(Push::Queued, outbox.push(std::string(60, 'b'), Lane::Normal));
  EXPECT_FALSE(outbox.overflowed());
  EXPECT_EQ(Push::Overflowed, outbox.push(std::string(41, 'c'), Lane::Urgent));
  EXPECT_TRUE(outbox.overflowed());
  EXPECT_EQ(Push::Closed, outbox.push("d", Lane::Urgent));
  bool took = true;
  test::run_async([&]() -> asio::awaitable<void> {
    co_await outbox.closed();
    took = co_await outbox.take(taken, 1024);
  });
  EXPECT_FALSE(took);
  EXPECT_TRUE(taken.empty());
}

TEST(OutboxTest, ClosingWakesATakerAndRefusesFurtherFrames) {
  const TextOutbox outbox;
  bool took = true;
  Frames taken;
  test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [outbox] { outbox.close(); });
    took = co_await outbox.take(taken, 1024);
  });
  EXPECT_FALSE(took);
  EXPECT_FALSE(outbox.overflowed());
  EXPECT_EQ(Push::Closed, outbox.push("late", Lane::Urgent));
}

}  // namespace
}  // namespace zorvane::runtime
