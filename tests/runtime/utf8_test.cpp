#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

namespace zorvane::runtime {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8Test, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"日本語", "日本語"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},      // cut two-byte sequence
      {"\xE6\x97", fffd},  // cut three-byte sequence: one replacement
      {"\xE6\x97"
       "a",
       fffd + "a"},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8Test, TrimRemovesAsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t a b \n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80token\xC2\xA0"), "token");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("日本"), "日本");
}

TEST(Utf8Test, BlankMeansEmptyAfterTrimming) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
  // Texts whose white space could be read differently from either end: is_blank() reads
  // from the front only and must agree with trim().
  for (const std::string_view text :
       {"\xC2\x85\xA0", "\xC2", "\xA0", "\xE2\x80", "\xE2\x80\x80\x80", " \xC2\xA0\xE3\x80",
        "\xE3\x80\x80\xE3", "\x80\x80", "\xE1\x9A\x80 \xE2\x81\x9F", "\x0B\x0C\x0D\x09"}) {
    EXPECT_EQ(is_blank(text), trim(text).empty()) << ::testing::PrintToString(std::string(text));
  }
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank(" \xE3\x80\x80 "), std::nullopt);
  EXPECT_EQ(non_blank(" x "), " x ") << "a given value stays as it was";
}

TEST(Utf8Test, AsciiLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AgentMessage-Z9"), "agentmessage-z9");
  EXPECT_EQ(ascii_lower("\xC3\x84Ä"), "\xC3\x84Ä");
  EXPECT_EQ(ascii_lower("\xE2\x84\xAA"), "\xE2\x84\xAA");
}

}  // namespace
}  // namespace zorvane::runtime
