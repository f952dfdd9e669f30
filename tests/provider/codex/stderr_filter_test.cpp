/*
 * Tests the cleanup of the app-server's stderr lines. strip_ansi removes terminal escape sequences
 * and replaces invalid UTF-8, and should_ignore_stderr spots known complaints by substring.
 * clean_stderr_line applies both, trims the result and gives nullopt for a line left empty or
 * ignored. It filters after stripping, so escapes inside a known phrase cannot hide it.
 */
#include "provider/codex/stderr_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::provider::codex {
namespace {

struct StripCase {
  std::string name;
  std::string input;
  std::string expected;
};

class StripAnsiTest : public testing::TestWithParam<StripCase> {};

TEST_P(StripAnsiTest, KeepsOnlyTextOutsideEscapes) {
  EXPECT_EQ(strip_ansi(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripAnsiTest,
    testing::Values(
        StripCase{"plain", "hello world", "hello world"},
        StripCase{"colour_around_word", "\x1b[31mred\x1b[0m", "red"},
        StripCase{"csi_with_parameters", "a\x1b[1;32;40mb", "ab"},
        StripCase{"csi_final_byte_at_upper_bound", "a\x1b[5~b", "ab"},
        StripCase{"csi_final_is_first_byte_in_range", "a\x1b[@b", "ab"},
        StripCase{"unterminated_csi_drops_rest", "keep\x1b[12;34", "keep"},
        StripCase{"osc_ended_by_bel", "a\x1b]0;title\x07z", "az"},
        StripCase{"osc_ended_by_st", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
        StripCase{"unterminated_osc_drops_rest", "a\x1b]0;title", "a"},
        StripCase{"osc_with_lone_escape_inside", "a\x1b]0;ti\x1bxtle\x07z", "az"},
        StripCase{"two_byte_escape",
                  "a\x1b"
                  "7b\x1b"
                  "8c",
                  "abc"},
        StripCase{"escape_as_last_byte", "abc\x1b", "abc"},
        StripCase{"escape_followed_by_escape", "a\x1b\x1b[31mb", "a[31mb"},
        StripCase{"only_escapes", "\x1b[2m\x1b[0m", ""},
        StripCase{"invalid_utf8_replaced", "bad\xff byte", "bad\xef\xbf\xbd byte"},
        StripCase{"escape_splits_multibyte_char", "\xe2\x82\x1b[0m\xac", "\xe2\x82\xac"},
        StripCase{"multibyte_kept", "\x1b[1m\xe6\x97\xa5\xe6\x9c\xac\x1b[0m",
                  "\xe6\x97\xa5\xe6\x9c\xac"}),
    [](const auto& info) { return info.param.name; });

// Matching is a case-sensitive substring search, so prefixes such as WARN or a logger name do not
// matter; the record_discrepancy phrase needs its colon, and an empty line is kept.
TEST(ShouldIgnoreStderr, MatchesTheKnownComplaintsAnywhereInTheLine) {
  EXPECT_TRUE(should_ignore_stderr("WARN Falling back on rollout system for thread x"));
  EXPECT_TRUE(should_ignore_stderr("state db missing rollout path for thread 42"));
  EXPECT_TRUE(should_ignore_stderr("ERROR codex: state db record_discrepancy: a != b"));
  EXPECT_FALSE(should_ignore_stderr("state db record_discrepancy"));     // without the colon
  EXPECT_FALSE(should_ignore_stderr("falling back on rollout system"));  // case matters
  EXPECT_FALSE(should_ignore_stderr("thread panicked"));
  EXPECT_FALSE(should_ignore_stderr(""));
}

struct CleanCase {
  std::string name;
  std::string input;
  std::optional<std::string> expected;
};

class CleanStderrLineTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanStderrLineTest, StripsTrimsAndFilters) {
  EXPECT_EQ(clean_stderr_line(GetParam().input), GetParam().expected);
}

// Trimming takes ASCII spaces, tabs and multi-byte Unicode spaces, as in the last row, and runs
// after stripping, so a line of only escapes and spaces becomes nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanStderrLineTest,
    testing::Values(
        CleanCase{"word_in_colour", "\x1b[33mwarning\x1b[0m", "warning"},
        CleanCase{"trimmed_after_stripping", "  \x1b[2m  spaced out \x1b[0m\t", "spaced out"},
        CleanCase{"only_escapes_and_spaces", " \x1b[2m \x1b[0m ", std::nullopt},
        CleanCase{"empty", "", std::nullopt},
        CleanCase{"ignored_after_stripping",
                  "\x1b[2m2026\x1b[0m \x1b[33mWARN\x1b[0m state db record_discrepancy: x",
                  std::nullopt},
        CleanCase{"ignored_text_split_by_escape_is_still_ignored",
                  "Falling back \x1b[1mon\x1b[0m rollout system", std::nullopt},
        CleanCase{"unicode_space_trimmed", "\xe3\x80\x80note\xc2\xa0", "note"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorvane::provider::codex
