#include "runtime/lowercase.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zorvane::runtime {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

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

// Every code point on a line of its own must lower-case as JavaScript's toLowerCase does.
TEST(UnicodeLower, MatchesNodeForEveryCodePoint) {
  std::vector<char32_t> points;
  for (char32_t c = 1; c < 0x110000; ++c) {
    if ((c >= 0xD800 && c < 0xE000) || c == '\n' || c == '\r') continue;
    points.push_back(c);
  }
  std::string input;
  for (char32_t c : points) input += utf8(c) + "\n";
  test::Command command;
  command.argv = {"node", "-e",
                  "let s='';process.stdin.setEncoding('utf8');process.stdin.on('data',d=>s+=d);"
                  "process.stdin.on('end',()=>process.stdout.write(s.split('\\n').map(l=>l."
                  "toLowerCase()).join('\\n')))"};
  command.stdin_data = input;
  const auto outcome = test::run(command);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string expected;
  std::size_t mismatches = 0;
  for (char32_t c : points) {
    ASSERT_TRUE(std::getline(lines, expected)) << "node output ended early";
    const std::string got = to_lower(utf8(c));
    if (got != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": got " << got << ", node "
                    << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace zorvane::runtime
