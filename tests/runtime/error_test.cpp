/*
 * Tests how Error builds its report: a message alone, causes under "Caused by" (indented for one,
 * numbered from the nearest wrap for several), and a hint that follows the causes and survives
 * wrap. Also tests that Result holds either a value or an Error, and that Result<void> is true
 * when it holds no error.
 */
#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include "runtime/result.hpp"

namespace zorvane {
namespace {

TEST(ErrorTest, ReportWithoutCauseIsTheMessage) {
  EXPECT_EQ(Error("relay connect failed").report(), "relay connect failed");
}

TEST(ErrorTest, OneCauseIsIndentedWithoutNumber) {
  const Error e = Error("parser said no").wrap("invalid server url: ::");
  EXPECT_EQ(e.message(), "invalid server url: ::");
  EXPECT_EQ(e.report(), "invalid server url: ::\n\nCaused by:\n    parser said no");
}

TEST(ErrorTest, SeveralCausesAreNumberedFromTheNearest) {
  // outer wraps middle, which wraps inner, so middle is cause 0 and inner is cause 1.
  const Error e = Error("inner").wrap("middle").wrap("outer");
  EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
}

TEST(ErrorTest, HintFollowsTheCausesAndSurvivesWrapping) {
  const Error bare = Error("no config").with_hint("set HOME");
  EXPECT_EQ(bare.report(), "no config\n\nhint: set HOME");
  const Error wrapped = Error("inner").with_hint("try again").wrap("outer");
  EXPECT_EQ(wrapped.hint(), "try again");
  EXPECT_EQ(wrapped.report(), "outer\n\nCaused by:\n    inner\n\nhint: try again");
  EXPECT_EQ(Error("a").wrap("b").hint(), std::nullopt);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 4;
  Result<int> bad = Error("no");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  Result<void> fine;
  Result<void> failed = Error("broken");
  EXPECT_TRUE(fine);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broken");
}

}  // namespace
}  // namespace zorvane
