/*
 * Runs parse_status_z over a table of NUL-separated status outputs and compares each parsed
 * entry's status, relative path and optional old path with the expected list. The parser's entries
 * are copied into the local Expected, whose defaulted equality and stream operator let EXPECT_EQ
 * compare whole vectors and print them when they differ.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bin/zorvane/fs/git.hpp"

namespace zorvane::fs {
namespace {

using namespace std::string_literals;

struct Expected {
  std::string status, rel;
  // Set only when a rename or copy is followed by another non-empty field.
  std::optional<std::string> old_rel;
  bool operator==(const Expected&) const = default;
};

// An absent old path prints as "-", so a modified file shows as "[ M|a.txt|-]".
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "[" << e.status << "|" << e.rel << "|" << e.old_rel.value_or("-") << "]";
}

TEST(ParseStatusZ, Table) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<Expected> expected;
  } cases[] = {
      {"empty", "", {}},
      {"modified and untracked",
       " M a.txt\0?? dir/new file.txt\0"s,
       {{" M", "a.txt", {}}, {"??", "dir/new file.txt", {}}}},
      {"rename consumes the old path",
       "R  new.txt\0old.txt\0 M z\0"s,
       {{"R ", "new.txt", "old.txt"}, {" M", "z", {}}}},
      {"copy consumes the old path", "C  copy.txt\0orig.txt\0"s, {{"C ", "copy.txt", "orig.txt"}}},
      {"rename in the work tree consumes the old path too",
       " R newname.txt\0old.txt\0?? x.md\0"s,
       {{" R", "newname.txt", "old.txt"}, {"??", "x.md", {}}}},
      {"rename without a following field", "R  new.txt\0"s, {{"R ", "new.txt", {}}}},
      {"empty fields are skipped, also before the old path",
       "\0\0R  n\0\0o\0\0"s,
       {{"R ", "n", "o"}}},
      {"fields shorter than four bytes are skipped", "?? \0 M\0AM x\0"s, {{"AM", "x", {}}}},
      {"no trailing NUL", "D  gone"s, {{"D ", "gone", {}}}},
      {"invalid UTF-8 is replaced", "?? a\xFF\0"s, {{"??", "a\xEF\xBF\xBD", {}}}},
      {"line feeds stay inside a path", "?? a\nb\0"s, {{"??", "a\nb", {}}}},
  };
  for (const auto& c : cases) {
    std::vector<Expected> got;
    // Only the three compared fields are copied from each parsed entry.
    for (auto& e : parse_status_z(c.output)) got.push_back({e.status, e.rel, e.old_rel});
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zorvane::fs
