#include "runtime/lowercase.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/process.hpp"

namespace zorvane::runtime {
namespace {

TEST(UnicodeLower, Cases) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"ABC-xyz_09.TXT", "abc-xyz_09.txt"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ĀĂĄ", "āăą"},  // alternating pairs
      {"ǅǄǆ", "ǆǆǆ"},  // title case and upper case digraphs
      {"ΑΒΓ", "αβγ"},
      {"ДЖЯ", "джя"},
      {"ＡＢＣ", "ａｂｃ"},  // full width
      {"𐐀𐐁", "𐐨𐐩"},          // four-byte code points
      {"İ", "i\xCC\x87"},    // U+0130 becomes two code points
      {"K", "k"},            // KELVIN SIGN
      {"ß", "ß"},            // already lower case
      {"ẞ", "ß"},
      {"日本語ファイル", "日本語ファイル"},  // no case
      {"ΟΔΟΣ", "οδος"},                      // final sigma at the end of a word
      {"ΟΔΟΣ ΟΔΟΣ.txt", "οδος οδοσ.txt"},    // "." is case-ignorable, "t" is cased
      {"Σ", "σ"},                            // alone: no cased letter before it
      {"ΣΑ", "σα"},                          // a cased letter follows
      {"Α'Σ'", "α'ς'"},                      // case-ignorable characters are skipped
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},                      // invalid bytes are copied
      {"\xCE\xA3\xCE", "σ\xCE"},  // truncated sequence after a sigma
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
  }
}

// Every code point must lower-case as JavaScript's toLowerCase does. Node writes both sides,
// so that the test encodes nothing itself: three lines a code point, its number in hex, the
// code point in UTF-8 and its lower case.
TEST(UnicodeLower, MatchesNodeForEveryCodePoint) {
  test::Command command;
  command.argv = {"node", "-e",
                  "const out=[];for(let c=1;c<0x110000;++c){"
                  "if((c>=0xD800&&c<0xE000)||c===10||c===13)continue;"
                  "const s=String.fromCodePoint(c);out.push(c.toString(16),s,s.toLowerCase());}"
                  "process.stdout.write(out.join('\\n')+'\\n')"};
  const auto outcome = test::run(command);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string number, text, expected;
  std::size_t mismatches = 0;
  for (char32_t c = 1; c < 0x110000; ++c) {
    if ((c >= 0xD800 && c < 0xE000) || c == '\n' || c == '\r') continue;
    ASSERT_TRUE(std::getline(lines, number) && std::getline(lines, text) &&
                std::getline(lines, expected))
        << "node output ended early";
    ASSERT_EQ(std::stoul(number, nullptr, 16), static_cast<unsigned long>(c));
    const std::string got = to_lower(text);
    if (got != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << number << ": got " << got << ", node " << expected;
    }
  }
  EXPECT_FALSE(std::getline(lines, number)) << "node wrote more than asked";
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace zorvane::runtime
