/*
 * Checks WorkerTurns, which lets a Kimi worker run one turn at a time, each turn keyed by its turn
 * id and the id of its prompt request. begin() admits a turn only when none is running and the
 * worker is not closed, and calls the announce callback only on success. answer() ends the turn
 * only for the running prompt's id, and close() takes any running turn and refuses later ones. The
 * last test races answer() against close() to show the turn is handed out once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "provider/kimi/client/worker.hpp"

namespace zorvane::provider::kimi {
namespace {

TEST(WorkerTurns, OneTurnAtATimeAnnouncedAsItBegins) {
  WorkerTurns turns;
  int announced = 0;
  ASSERT_TRUE(turns.begin({"turn-1", "p-1"}, [&] { ++announced; }).ok());
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(turns.running_turn_id(), "turn-1");

  auto second = turns.begin({"turn-2", "p-2"}, [&] { ++announced; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "turn already running");
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(turns.running()->prompt_id, "p-1");
}

TEST(WorkerTurns, OnlyTheReplyToTheRunningPromptEndsTheTurnAndOnlyOnce) {
  WorkerTurns turns;
  ASSERT_TRUE(turns.begin({"turn-1", "p-1"}, [] {}).ok());
  EXPECT_EQ(turns.answer("c-1"), std::nullopt);  // the reply to a cancel
  EXPECT_EQ(turns.answer("p-1"), "turn-1");
  EXPECT_EQ(turns.answer("p-1"), std::nullopt);
  EXPECT_EQ(turns.running(), std::nullopt);
  EXPECT_TRUE(turns.begin({"turn-2", "p-2"}, [] {}).ok());
}

TEST(WorkerTurns, ClosingTakesTheRunningTurnAndRefusesNewOnes) {
  WorkerTurns turns;
  ASSERT_TRUE(turns.begin({"turn-1", "p-1"}, [] {}).ok());
  EXPECT_FALSE(turns.closed());
  EXPECT_EQ(turns.close(), "turn-1");
  EXPECT_TRUE(turns.closed());
  EXPECT_EQ(turns.answer("p-1"), std::nullopt);
  EXPECT_EQ(turns.close(), std::nullopt);
  bool announced = false;
  auto later = turns.begin({"turn-2", "p-2"}, [&] { announced = true; });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "kimi worker exited");
  EXPECT_FALSE(announced);
}

// Repeated 500 times so that an interleaving in which both calls claim the turn has a chance to
// appear; the counter is atomic because both threads add to it.
TEST(WorkerTurns, AReplyRacingTheExitEndsTheTurnExactlyOnce) {
  for (int round = 0; round < 500; ++round) {
    WorkerTurns turns;
    ASSERT_TRUE(turns.begin({"turn", "p"}, [] {}).ok());
    std::atomic<int> taken{0};
    std::thread reply([&] { taken += turns.answer("p").has_value(); });
    std::thread exit([&] { taken += turns.close().has_value(); });
    reply.join();
    exit.join();
    ASSERT_EQ(taken.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvane::provider::kimi
