/*
 * Tests the Outbox that sits between routed frames and a connection's writer. push answers Queued,
 * Overflowed or Closed against a byte bound, and a frame's cost includes a fixed overhead as well
 * as its text. The take coroutine hands the writer a batch of up to kBatchBytes, and those frames
 * keep counting against the bound until sent is called with that batch. The take helper runs the
 * coroutine to the end on its own io_context and returns the frames it collected.
 */
#include "bin/zv-relay/sessions/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

namespace zorvane::zv_relay::sessions {
namespace {

routing::Frame frame_of(std::size_t bytes) {
  // Builds a frame of exactly `bytes` characters, all 'f'.
  return std::make_shared<const std::string>(bytes, 'f');
}

std::vector<routing::Frame> take(const Outbox& outbox) {
  boost::asio::io_context io;
  std::vector<routing::Frame> taken;
  // use_future makes co_spawn return a future. io.run() drives the coroutine until it finishes,
  // and get() then yields its bool result.
  auto done = boost::asio::co_spawn(io, outbox.take(taken, kBatchBytes), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
  return taken;
}

TEST(OutboxTest, SmallFramesCountWithWhatTheyOccupyNotJustTheirText) {
  constexpr std::size_t kBound = 64 * 1024;
  const Outbox outbox(kBound);
  std::size_t queued = 0;
  while (outbox.push(frame_of(1)) == Outbox::Push::Queued) ++queued;
  // One-byte frames would fit 65536 times by their text; what they occupy allows far fewer.
  EXPECT_LE(queued, kBound / RoutedFrameMeasure::kFrameOverhead);
  // Together with the check above, this shows that each one-byte frame costs at least
  // kFrameOverhead and less than about twice that.
  EXPECT_GT(queued, kBound / (2 * RoutedFrameMeasure::kFrameOverhead));
  // The push that ended the loop was not Queued; the next one answers Closed, so the outbox
  // refuses every frame after that point.
  EXPECT_EQ(outbox.push(frame_of(1)), Outbox::Push::Closed);
}

TEST(OutboxTest, FramesTakenByTheWriterCountUntilTheyAreSent) {
  const Outbox outbox(100 * 1024);
  ASSERT_EQ(outbox.push(frame_of(40 * 1024)), Outbox::Push::Queued);
  ASSERT_EQ(outbox.push(frame_of(40 * 1024)), Outbox::Push::Queued);
  const auto batch = take(outbox);
  ASSERT_EQ(batch.size(), 2u);
  // The writer still holds them: another 40 KiB would pass the bound.
  const Outbox again(100 * 1024);
  ASSERT_EQ(again.push(frame_of(40 * 1024)), Outbox::Push::Queued);
  ASSERT_EQ(again.push(frame_of(40 * 1024)), Outbox::Push::Queued);
  const auto held = take(again);
  // The writer holds 80 KiB that have not been sent, so another 40 KiB would make 120 KiB, past
  // the 100 KiB bound.
  EXPECT_EQ(again.push(frame_of(40 * 1024)), Outbox::Push::Overflowed);

  // sent releases the batch's 80 KiB, so two more 40 KiB frames fit under 100 KiB.
  outbox.sent(batch);
  EXPECT_EQ(outbox.push(frame_of(40 * 1024)), Outbox::Push::Queued);
  EXPECT_EQ(outbox.push(frame_of(40 * 1024)), Outbox::Push::Queued);
}

TEST(OutboxTest, TheWriterTakesABoundedBatchAtATime) {
  const Outbox outbox(64 * 1024 * 1024);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(outbox.push(frame_of(400 * 1024)), Outbox::Push::Queued);
  EXPECT_EQ(take(outbox).size(), 3u);  // 1.2 MiB: the batch is full after the third
  EXPECT_EQ(take(outbox).size(), 2u);
  // 5 MiB is larger than a batch but well inside the 64 MiB bound, so it is queued and later taken
  // on its own.
  ASSERT_EQ(outbox.push(frame_of(5 * 1024 * 1024)), Outbox::Push::Queued);
  EXPECT_EQ(take(outbox).size(), 1u);  // a larger frame goes alone
}

}  // namespace
}  // namespace zorvane::zv_relay::sessions
