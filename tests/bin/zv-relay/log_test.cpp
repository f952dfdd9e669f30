/*
 * Checks log_value, which escapes control bytes, backslashes and broken UTF-8 as \xNN and cuts
 * long values, and LineBudget, which admits a burst of lines, then a steady rate, and counts
 * refusals until they are taken.
 */
#include "bin/zv-relay/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::zv_relay {
namespace {

TEST(LogTest, ValuesAreEscapedAndCutSoThatALineStaysOneLine) {
  // Valid multi-byte UTF-8 passes unchanged, while a lone lead byte or stray byte is escaped one
  // byte at a time. The backslash itself is escaped, so a value cannot fake an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/agents", "/api/agents"},
      {"/x\n2026-01-01T00:00:00Z zv-relay: forged", "/x\\x0a2026-01-01T00:00:00Z zv-relay: forged"},
      {"a\rb\tc\x1b[31m", "a\\x0db\\x09c\\x1b[31m"},
      {"back\\slash", "back\\x5cslash"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xc3 \xff \xe2\x82", "bad \\xc3 \\xff \\xe2\\x82"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(log_value(value), shown) << shown;

  const std::string long_path(15000, 'p');
  // The default cut keeps 200 bytes, then adds the full original length.
  EXPECT_EQ(log_value(long_path), std::string(200, 'p') + "... (15000 bytes)");
  // A cut never leaves half of a character behind.
  EXPECT_EQ(log_value("ab\xc3\xa9", 3), "ab\\xc3... (4 bytes)");
}

TEST(LogTest, ALineBudgetAllowsABurstThenASteadyRateAndCountsTheRest) {
  // A burst of 3, refilled at 2 lines a second.
  LineBudget budget(3, 2);
  const auto start = LineBudget::Clock::now();
  int admitted = 0;
  // All ten attempts come at one instant, so the burst admits 3 and refuses 7; take_refused
  // returns the count and resets it.
  for (int i = 0; i < 10; ++i) admitted += budget.admit(start) ? 1 : 0;
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(budget.take_refused(), 7u);
  EXPECT_EQ(budget.take_refused(), 0u);

  // Two a second afterwards, and never more than the burst saved up.
  const auto later = start + std::chrono::milliseconds(1000);
  admitted = 0;
  for (int i = 0; i < 5; ++i) admitted += budget.admit(later) ? 1 : 0;
  EXPECT_EQ(admitted, 2);
  const auto much_later = later + std::chrono::hours(1);
  admitted = 0;
  for (int i = 0; i < 5; ++i) admitted += budget.admit(much_later) ? 1 : 0;
  // An hour of refill is capped at the burst of 3.
  EXPECT_EQ(admitted, 3);
  // 5 refused: 3 from the round one second on and 2 from the round an hour later.
  EXPECT_EQ(budget.take_refused(), 5u);
}

}  // namespace
}  // namespace zorvane::zv_relay
