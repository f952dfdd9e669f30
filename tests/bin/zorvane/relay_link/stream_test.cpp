#include "bin/zorvane/relay_link/stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvane::relay_link {
namespace {

using namespace std::chrono_literals;

constexpr const char* kA = "00000000000000aa";
constexpr const char* kB = "00000000000000bb";

TEST(StreamEpoch, IsSixteenLowercaseHexDigitsAndFreshEachTime) {
  EXPECT_TRUE(is_epoch("0123456789abcdef"));
  for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF",
                          "0123456789abcdeg", "0123456789abcd f"}) {
    EXPECT_FALSE(is_epoch(bad)) << bad;
  }
  std::set<std::string> drawn;
  for (int i = 0; i < 64; ++i) {
    const std::string epoch = new_epoch();
    EXPECT_TRUE(is_epoch(epoch)) << epoch;
    drawn.insert(epoch);
  }
  EXPECT_EQ(drawn.size(), 64u);
}

struct ArrivalCase {
  const char* name;
  std::uint64_t delivered;  // where the stream of epoch A stands
  const char* epoch;
  std::uint64_t n;
  Arrival expected;
  std::uint64_t delivered_after;
};

TEST(StreamReceiver, JudgesEachArrivalByEpochAndNumber) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const ArrivalCase cases[] = {
      {"first message", 0, kA, 1, Arrival::Deliver, 1},
      {"next one", 41, kA, 42, Arrival::Deliver, 42},
      {"the same again", 42, kA, 42, Arrival::Duplicate, 42},
      {"an older one", 42, kA, 7, Arrival::Duplicate, 42},
      {"number zero", 42, kA, 0, Arrival::Duplicate, 42},
      {"one missing before it", 42, kA, 44, Arrival::Early, 42},
      {"far ahead", 42, kA, kMax, Arrival::Early, 42},
      {"another epoch", 42, kB, 43, Arrival::OtherEpoch, 42},
      {"another epoch, number 1", 42, kB, 1, Arrival::OtherEpoch, 42},
      {"last 64-bit number", kMax - 1, kA, kMax, Arrival::Deliver, kMax},
      {"nothing after the last number", kMax, kA, kMax, Arrival::Duplicate, kMax},
  };
  for (const auto& c : cases) {
    StreamReceiver receiver;
    ASSERT_TRUE(receiver.begin(kA, c.delivered));
    EXPECT_EQ(receiver.arrive(c.epoch, c.n), c.expected) << c.name;
    EXPECT_EQ(receiver.delivered(), c.delivered_after) << c.name;
    EXPECT_EQ(receiver.epoch(), kA) << c.name;
  }
}

TEST(StreamReceiver, DeliversNothingBeforeItIsBegun) {
  StreamReceiver receiver;
  EXPECT_FALSE(receiver.started());
  EXPECT_EQ(receiver.arrive(kA, 1), Arrival::OtherEpoch);
  EXPECT_EQ(receiver.delivered(), 0u);
}

TEST(StreamReceiver, BeginningTheSameEpochAgainNeverMovesBack) {
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.begin(kA, 10));
  ASSERT_TRUE(receiver.begin(kA, 4));  // a hello answered from an older position
  EXPECT_EQ(receiver.delivered(), 10u);
  EXPECT_EQ(receiver.arrive(kA, 5), Arrival::Duplicate);
  ASSERT_TRUE(receiver.begin(kA, 20));
  EXPECT_EQ(receiver.arrive(kA, 21), Arrival::Deliver);
}

TEST(StreamReceiver, AnEpochLeftBehindIsNeverTakenBack) {
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.begin(kA, 5));
  ASSERT_TRUE(receiver.begin(kB, 0));  // the sender restarted
  EXPECT_EQ(receiver.arrive(kB, 1), Arrival::Deliver);
  // A replay of the earlier life's frames, or of its hello, cannot rewind the stream.
  EXPECT_FALSE(receiver.begin(kA, 5));
  EXPECT_EQ(receiver.arrive(kA, 6), Arrival::OtherEpoch);
  EXPECT_EQ(receiver.epoch(), kB);
  EXPECT_EQ(receiver.delivered(), 1u);
}

TEST(StreamReceiver, RemembersTheLastSixteenEpochsLeftBehind) {
  StreamReceiver receiver;
  std::vector<std::string> epochs;
  for (std::size_t i = 0; i < StreamReceiver::kRememberedEpochs + 2; ++i) {
    epochs.push_back(new_epoch());
    ASSERT_TRUE(receiver.begin(epochs.back(), 0));
  }
  // Left behind: every epoch but the current one; the oldest has been forgotten.
  EXPECT_FALSE(receiver.left_behind(epochs.back()));
  EXPECT_FALSE(receiver.left_behind(epochs.front()));
  for (std::size_t i = 1; i + 1 < epochs.size(); ++i) {
    EXPECT_TRUE(receiver.left_behind(epochs[i])) << i;
  }
}

/// The numbers a resend after `n` hands out, or {0} when it reports a gap.
std::vector<std::uint64_t> resent_after(const ReplayBuffer& buffer, std::uint64_t n) {
  std::vector<std::uint64_t> numbers;
  const bool whole = buffer.resend_after(
      n, [&](const std::string& text) { numbers.push_back(std::stoull(text.substr(1))); });
  if (!whole) return {0};
  return numbers;
}

/// Numbers and keeps `count` messages "m<n>" padded to `size` bytes, `step` apart from `start`.
void send(ReplayBuffer& buffer, int count, std::size_t size = 8,
          ReplayBuffer::Clock::time_point start = {}, std::chrono::milliseconds step = 0ms) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t n = buffer.next_number();
    std::string text = "m" + std::to_string(n);
    text.resize(std::max(size, text.size()), ' ');
    buffer.keep(n, text, start + step * static_cast<int>(n));
  }
}

TEST(ReplayBuffer, ResendsExactlyWhatFollowsThePeersPosition) {
  ReplayBuffer buffer;
  EXPECT_EQ(resent_after(buffer, 0), std::vector<std::uint64_t>{});  // nothing sent yet
  send(buffer, 5);
  struct Case {
    std::uint64_t have;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5}},
      {2, {3, 4, 5}},
      {4, {5}},
      {5, {}},
      {6, {0}},  // a peer that claims more than was sent: a gap, never a silent skip
  };
  for (const auto& c : cases) EXPECT_EQ(resent_after(buffer, c.have), c.expected) << c.have;
  // What is resent is the text as kept, byte for byte.
  std::vector<std::string> texts;
  buffer.resend_after(4, [&](const std::string& text) { texts.push_back(text); });
  EXPECT_EQ(texts, std::vector<std::string>{"m5      "});
}

struct WindowCase {
  const char* name;
  ReplayLimits limits;
  int sent;
  std::size_t size;
  std::uint64_t first_kept;
};

TEST(ReplayBuffer, KeepsTheNewestMessagesWithinEachLimit) {
  const WindowCase cases[] = {
      {"under every limit", {100, 1000, 10min}, 10, 10, 1},
      {"message count", {4, 1000, 10min}, 10, 10, 7},
      {"bytes", {100, 35, 10min}, 10, 10, 8},
      {"bytes met exactly", {100, 30, 10min}, 10, 10, 8},
      {"age", {100, 1000, 3500ms}, 10, 10, 7},  // one second apart, the last at 10 s
  };
  for (const auto& c : cases) {
    ReplayBuffer buffer(c.limits);
    send(buffer, c.sent, c.size, {}, 1000ms);
    EXPECT_EQ(buffer.first_kept(), c.first_kept) << c.name;
    EXPECT_EQ(buffer.last(), static_cast<std::uint64_t>(c.sent)) << c.name;
    std::vector<std::uint64_t> rest;
    for (auto n = c.first_kept; n <= static_cast<std::uint64_t>(c.sent); ++n) rest.push_back(n);
    EXPECT_EQ(resent_after(buffer, c.first_kept - 1), rest) << c.name;
    if (c.first_kept > 1) {
      EXPECT_EQ(resent_after(buffer, c.first_kept - 2), std::vector<std::uint64_t>{0}) << c.name;
    }
    EXPECT_LE(buffer.bytes(), c.limits.bytes) << c.name;
    EXPECT_LE(buffer.size(), c.limits.messages) << c.name;
  }
}

TEST(ReplayBuffer, ExpiresByAgeWithoutNewMessages) {
  ReplayBuffer buffer({100, 1000, 10s});
  send(buffer, 3, 8, {}, 1s);  // kept at 1 s, 2 s and 3 s
  buffer.expire(ReplayBuffer::Clock::time_point{} + 12s);
  EXPECT_EQ(buffer.first_kept(), 3u);
  buffer.expire(ReplayBuffer::Clock::time_point{} + 13s);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.first_kept(), 4u);
  EXPECT_EQ(resent_after(buffer, 3), std::vector<std::uint64_t>{});
  EXPECT_EQ(resent_after(buffer, 2), std::vector<std::uint64_t>{0});
}

TEST(ReplayBuffer, AcknowledgedMessagesLeave) {
  ReplayBuffer buffer;
  send(buffer, 6, 10);
  buffer.acknowledged(4);
  EXPECT_EQ(buffer.first_kept(), 5u);
  EXPECT_EQ(buffer.bytes(), 20u);
  buffer.acknowledged(2);  // an older acknowledgement changes nothing
  EXPECT_EQ(buffer.first_kept(), 5u);
  buffer.acknowledged(100);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.bytes(), 0u);
}

TEST(ReplayBuffer, AMessageItCannotKeepLeavesNoHoleBehind) {
  ReplayBuffer buffer({100, 64, 10min});
  send(buffer, 3, 10);
  send(buffer, 1, 65);  // larger than the byte limit: message 4 is not kept
  send(buffer, 2, 10);
  // 5 and 6 can be resent; nothing at or before 4 can, because 4 is missing.
  EXPECT_EQ(resent_after(buffer, 4), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(resent_after(buffer, 3), std::vector<std::uint64_t>{0});
  EXPECT_EQ(resent_after(buffer, 1), std::vector<std::uint64_t>{0});
  // So does a number kept out of turn.
  const auto n = buffer.next_number();
  buffer.keep(n - 1, "m6", {});
  EXPECT_EQ(resent_after(buffer, 6), std::vector<std::uint64_t>{0});
  EXPECT_EQ(resent_after(buffer, 7), std::vector<std::uint64_t>{});
}

TEST(ResumeFor, AnswersAHelloByPositionEpochAndBuffer) {
  ReplayBuffer buffer({4, 1000, 10min});
  send(buffer, 10);  // 7 to 10 kept
  struct Case {
    const char* name;
    std::optional<StreamPosition> have;
    Resume expected;
  };
  const Case cases[] = {
      {"a new page", std::nullopt, Resume::New},
      {"drawn everything", StreamPosition{kA, 10}, Resume::Ok},
      {"the rest is kept", StreamPosition{kA, 6}, Resume::Ok},
      {"the rest has partly left", StreamPosition{kA, 5}, Resume::Gap},
      {"the agent restarted", StreamPosition{kB, 10}, Resume::Gap},
      {"ahead of the agent", StreamPosition{kA, 11}, Resume::Gap},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_for(c.have, kA, buffer), c.expected) << c.name;
  EXPECT_EQ(resume_name(Resume::New), "new");
  EXPECT_EQ(resume_name(Resume::Ok), "ok");
  EXPECT_EQ(resume_name(Resume::Gap), "gap");
}

using Time = ConsoleStreams::Clock::time_point;

TEST(ConsoleStreams, AHelloTakesAStreamUpWhereTheConsolesBufferStarts) {
  ConsoleStreams consoles;
  // Unknown: everything before the console's oldest held message counts as received.
  EXPECT_EQ(consoles.hello("c1", kA, 5, Time{}), 4u);
  EXPECT_EQ(consoles.arrive("c1", kA, 5, Time{}), Arrival::Deliver);
  EXPECT_EQ(consoles.arrive("c1", kA, 5, Time{}), Arrival::Duplicate);
  EXPECT_EQ(consoles.arrive("c1", kA, 7, Time{}), Arrival::Early);
  // Known: the stream stays where it stands, so a resend after a reconnect is not run again.
  EXPECT_EQ(consoles.hello("c1", kA, 3, Time{}), 5u);
  EXPECT_EQ(consoles.arrive("c1", kA, 4, Time{}), Arrival::Duplicate);
  EXPECT_EQ(consoles.arrive("c1", kA, 6, Time{}), Arrival::Deliver);
  // A console that has sent nothing yet holds nothing: its first message will be 1.
  EXPECT_EQ(consoles.hello("c2", kB, 1, Time{}), 0u);
  EXPECT_EQ(consoles.arrive("c2", kB, 1, Time{}), Arrival::Deliver);
  // Streams are kept apart by console id and epoch.
  EXPECT_EQ(consoles.arrive("c2", kA, 7, Time{}), Arrival::OtherEpoch);
  EXPECT_EQ(consoles.arrive("c3", kA, 1, Time{}), Arrival::OtherEpoch);
  EXPECT_EQ(consoles.received("c1"), 6u);
  EXPECT_EQ(consoles.received("c3"), 0u);
}

TEST(ConsoleStreams, AReplayedHelloOfAnEarlierLifeIsIgnored) {
  ConsoleStreams consoles;
  ASSERT_EQ(consoles.hello("c1", kA, 1, Time{}), 0u);
  ASSERT_EQ(consoles.arrive("c1", kA, 1, Time{}), Arrival::Deliver);
  ASSERT_EQ(consoles.hello("c1", kB, 1, Time{}), 0u);  // the same console id, a new life
  EXPECT_EQ(consoles.hello("c1", kA, 1, Time{}), std::nullopt);
  EXPECT_EQ(consoles.arrive("c1", kA, 2, Time{}), Arrival::OtherEpoch);
  EXPECT_EQ(consoles.arrive("c1", kB, 1, Time{}), Arrival::Deliver);
}

TEST(ConsoleStreams, WhatEveryLiveConsoleHasDrawnMayLeaveTheBuffer) {
  ConsoleStreams consoles;
  const Time t0{};
  EXPECT_EQ(consoles.drawn_by_all(t0, 10min), 0u);  // no console: nothing acknowledged
  consoles.hello("c1", kA, 1, t0);
  consoles.hello("c2", kA, 1, t0);
  consoles.drawn("c1", 40, t0);
  consoles.drawn("c2", 25, t0 + 1min);
  consoles.drawn("c2", 20, t0 + 1min);  // an older acknowledgement changes nothing
  EXPECT_EQ(consoles.drawn_by_all(t0 + 2min, 10min), 25u);
  // c1 was last heard at t0, c2 at one minute: after the window c1 is no longer waited for.
  EXPECT_EQ(consoles.drawn_by_all(t0 + 10min, 10min), 25u);
  consoles.drawn("c2", 60, t0 + 10min);
  EXPECT_EQ(consoles.drawn_by_all(t0 + 10min, 10min), 60u);
  EXPECT_EQ(consoles.drawn_by_all(t0 + 20min + 1s, 10min), 0u);
}

TEST(ConsoleStreams, ForgetsTheConsoleHeardFromLeastRecentlyBeyondItsBound) {
  ConsoleStreams consoles;
  const Time t0{};
  for (std::size_t i = 0; i < ConsoleStreams::kConsoles; ++i) {
    const std::string id = "c" + std::to_string(i);
    consoles.hello(id, kA, 1, t0 + std::chrono::seconds(i));
    ASSERT_EQ(consoles.arrive(id, kA, 1, t0 + std::chrono::seconds(i)), Arrival::Deliver);
  }
  // c0 is heard from again, so c1 is now the least recent one.
  ASSERT_EQ(consoles.arrive("c0", kA, 2, t0 + 1h), Arrival::Deliver);
  consoles.hello("new", kA, 1, t0 + 2h);
  EXPECT_EQ(consoles.size(), ConsoleStreams::kConsoles);
  EXPECT_EQ(consoles.received("c0"), 2u);
  EXPECT_EQ(consoles.received("c1"), 0u);
  EXPECT_EQ(consoles.received("c2"), 1u);
}

}  // namespace
}  // namespace zorvane::relay_link
