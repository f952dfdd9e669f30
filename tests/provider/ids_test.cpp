/*
 * Checks the identifier helpers: unix_millis turns a system_clock time point into whole
 * milliseconds since the epoch, and format_turn_id joins a millisecond stamp and a counter into
 * "turn-<millis>-<counter>". TurnIds pairs the current stamp with a counter of its own. Sequence
 * hands out increasing values from one counter shared by all threads. The TurnIds test bounds each
 * id's stamp by unix_millis readings taken around next().
 */
#include "provider/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <vector>

namespace zorvane::provider {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Each case pins a boundary: 999'999 ns is just under one millisecond and truncates to 0,
// 1'999'999'999 ns gives 1999, and any time before the epoch, even one nanosecond, gives 0 rather
// than a negative or wrapped value.
TEST(UnixMillis, TruncatesToWholeMillisecondsAndClampsBeforeEpoch) {
  struct Case {
    nanoseconds since_epoch;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {nanoseconds(0), 0},
      {nanoseconds(999'999), 0},
      {nanoseconds(1'999'999'999), 1999},
      {milliseconds(1'700'000'000'123), 1'700'000'000'123},
      {nanoseconds(-1), 0},
      {milliseconds(-86'400'000), 0},
  };
  for (const Case& c : cases) {
    // duration_cast truncates toward zero, so on a clock coarser than nanoseconds the -1 ns case
    // lands on the epoch itself; it expects 0 either way.
    const system_clock::time_point at(
        std::chrono::duration_cast<system_clock::duration>(c.since_epoch));
    EXPECT_EQ(unix_millis(at), c.expected) << c.since_epoch.count() << " ns";
  }
}

// The no-argument overload is bracketed by two explicit readings, so it must read the same clock
// and not run backwards within one thread.
TEST(UnixMillis, FollowsTheSystemClock) {
  const std::uint64_t before = unix_millis(system_clock::now());
  const std::uint64_t now = unix_millis();
  const std::uint64_t after = unix_millis(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000'000u);  // a clock after September 2020
}

// The largest 64-bit counter is printed in full, with no truncation or signed conversion.
TEST(TurnIds, FormatIsTurnMillisAndCounter) {
  EXPECT_EQ(format_turn_id(1'700'000'000'123, 1), "turn-1700000000123-1");
  EXPECT_EQ(format_turn_id(0, 18'446'744'073'709'551'615u), "turn-0-18446744073709551615");
}

// Two adapters made together must each start at 1. Each stamp must fall between a reading taken
// before the loop and one taken after that id.
TEST(TurnIds, CounterStartsAtOneAndGrowsByOnePerAdapter) {
  const std::regex form(R"(turn-(\d+)-(\d+))");
  TurnIds first;
  TurnIds second;
  const std::uint64_t before = unix_millis();
  for (std::uint64_t n = 1; n <= 3; ++n) {
    const std::string id = first.next();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[2].str(), std::to_string(n));
    const std::uint64_t stamp = std::stoull(m[1].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, unix_millis());
  }
  EXPECT_TRUE(second.next().ends_with("-1")) << "each adapter counts on its own";
}

// Eight threads take 2000 values each from one Sequence. After sorting, the 16000 values must be
// exactly 1 to 16000, which rules out duplicates and gaps, and the next call returns 16001.
TEST(Sequence, HandsOutEveryValueOnceAcrossThreads) {
  Sequence sequence;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) seen[t].push_back(sequence.next());
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& part : seen) {
    EXPECT_TRUE(std::is_sorted(part.begin(), part.end())) << "one thread sees increasing values";
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
  EXPECT_EQ(sequence.next(), std::uint64_t{kThreads * kPerThread + 1});
}

}  // namespace
}  // namespace zorvane::provider
