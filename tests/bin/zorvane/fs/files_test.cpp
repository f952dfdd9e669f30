/*
 * Tests two directory-listing helpers. sort_entries orders entries in place, directories first,
 * then by the bytes of their Unicode-lowercased names, keeping the incoming order for equal names.
 * read_file_head returns a file's first bytes up to a limit, plus its full size and whether it was
 * cut. Each check is table-driven.
 */
#include "bin/zorvane/fs/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zorvane::fs {
namespace {

// Sorts a copy and renders each entry as its name, with "/" added for directories, so order and
// kind are compared together.
std::vector<std::string> sorted_names(std::vector<DirEntry> entries) {
  sort_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  return names;
}

DirEntry file(std::string name) {
  return DirEntry{std::move(name), "", false, 0};
}
DirEntry dir(std::string name) {
  return DirEntry{std::move(name), "", true, 0};
}

// A shorter name that is a prefix of another sorts before it. Equal lowercased names keep their
// input order, so the sort is stable.
TEST(SortEntries, Table) {
  struct Case {
    const char* what;
    std::vector<DirEntry> input;
    std::vector<std::string> expected;
  } cases[] = {
      {"directories first, then case-insensitive",
       {file("b"), dir("A"), file("a.txt")},
       {"A/", "a.txt", "b"}},
      {"prefix first", {file("ab"), file("a"), file("abc")}, {"a", "ab", "abc"}},
      {"equal lower-cased names keep the system order",
       {file("README"), file("readme"), file("ReadMe"), dir("X"), dir("x")},
       {"X/", "x/", "README", "readme", "ReadMe"}},
      {"byte order of lower-cased UTF-8",
       {file("É.txt"), file("f"), file("e.txt"), file("\xEF\xBF\xBD"), file("Z")},
       {"e.txt", "f", "Z", "É.txt", "\xEF\xBF\xBD"}},
      {"Unicode lower-casing, not ASCII only", {file("Ωmega"), file("ωa")}, {"ωa", "Ωmega"}},
      {"digits and punctuation before letters",
       {file("a"), file("_x"), file("1"), file(".hidden")},
       {".hidden", "1", "_x", "a"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_names(c.input), c.expected) << c.what;
  }
}

// A pseudo file reports size 0 in its metadata but has content; its size is counted by reading.
TEST(ReadFileHead, CountsPseudoFilesByReading) {
  // The file's whole content, read independently, serves as the reference. The test needs more
  // than the 4-byte limit.
  const std::string whole = test::read_file("/proc/self/cmdline");
  ASSERT_GT(whole.size(), 4u);
  auto head = read_file_head("/proc/self/cmdline", 4);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->bytes, whole.substr(0, 4));
  EXPECT_TRUE(head->truncated);
  EXPECT_EQ(head->size, whole.size());
}

// A file exactly as long as the limit is not truncated. Only one byte more makes it so. The size
// is always the full length.
TEST(ReadFileHead, LimitBoundaries) {
  test::TempDir tmp;
  struct Case {
    std::size_t length;
    std::size_t limit;
    bool truncated;
  } cases[] = {{0, 4, false}, {3, 4, false}, {4, 4, false}, {5, 4, true}, {100000, 4, true}};
  for (const auto& c : cases) {
    std::string content(c.length, 'q');
    // The content cycles through the alphabet, so a head taken from the wrong offset would not
    // match.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const auto path = tmp.write("f" + std::to_string(c.length), content);
    auto head = read_file_head(path, c.limit);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head->bytes, content.substr(0, c.limit)) << c.length;
    EXPECT_EQ(head->size, c.length);
    EXPECT_EQ(head->truncated, c.truncated) << c.length;
  }
}

}  // namespace
}  // namespace zorvane::fs
