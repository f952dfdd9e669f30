/*
 * Tests the path helpers. relative_inside checks containment by whole components. resolve_path
 * resolves a request against a given root: it trims blanks, follows links and normalises, and its
 * failures are OS errors. path_text turns a path into text and replaces bytes that are not valid
 * UTF-8.
 */
#include "bin/zorvane/fs/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.hpp"

namespace zorvane::fs {
namespace {

namespace stdfs = std::filesystem;

// Trailing slashes on either side are ignored, "/" contains every absolute path, and a relative
// path is never inside an absolute root.
TEST(RelativeInside, Table) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<const char*> expected;
  } cases[] = {
      {"/repo/src/a.c", "/repo", "src/a.c"},
      {"/repo", "/repo", ""},
      {"/repo/", "/repo", ""},
      {"/repo/src", "/repo/", "src"},
      {"/repo2/a", "/repo", std::nullopt},  // a shared text prefix is not containment
      {"/re", "/repo", std::nullopt},
      {"/other/a", "/repo", std::nullopt},
      {"/", "/repo", std::nullopt},
      {"/a/b", "/", "a/b"},
      {"repo/a", "/repo", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = relative_inside(c.path, c.root);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.path << " in " << c.root;
      EXPECT_EQ(got->string(), *c.expected) << c.path << " in " << c.root;
    } else {
      // gtest streams the message only when the expectation fails, that is when got holds a value,
      // so *got is never read while empty.
      EXPECT_FALSE(got.has_value()) << c.path << " in " << c.root << " gave " << *got;
    }
  }
}

// "link" points at d, so "link/file.txt" must come back as the real path under d, not under the
// link.
TEST(ResolvePath, Table) {
  test::TempDir dir;
  const auto root = dir.path();
  dir.write("d/file.txt", "x");
  stdfs::create_directory(root / "e");
  stdfs::create_symlink(root / "d", root / "link");
  struct Case {
    std::string request;
    std::optional<stdfs::path> expected;  // nullopt: fails with "not found"
  } cases[] = {
      {"", root},
      {"   \t\n", root},
      {"d", root / "d"},
      {"  d/file.txt  ", root / "d" / "file.txt"},
      {(root / "d").string(), root / "d"},
      {"link/file.txt", root / "d" / "file.txt"},
      {"e/../d/./file.txt", root / "d" / "file.txt"},
      {"missing", std::nullopt},
      {std::string("d/file.txt\0.png", 15), std::nullopt},
      {(root / "d" / "missing").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_path(root, c.request);
    if (c.expected) {
      // got.error() is streamed only on failure, when got is not ok.
      ASSERT_TRUE(got.ok()) << c.request << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.request;
    } else {
      ASSERT_FALSE(got.ok()) << c.request;
      // The NUL case is built with an explicit length of 15 so that the NUL and ".png" stay in the
      // string; such a request fails with EINVAL instead of "not found".
      const bool nul = c.request.find('\0') != std::string::npos;
      EXPECT_EQ(got.error().message(),
                nul ? "Invalid argument (os error 22)" : "No such file or directory (os error 2)")
          << c.request;
    }
  }
}

// Relative request paths are taken from the workspace root, not from the working directory.
TEST(ResolvePath, RelativeToFileSystemRootWhateverTheWorkingDirectory) {
  test::TempDir dir;
  const auto saved = stdfs::current_path();
  // With the working directory moved into the temp directory, a relative "tmp" would name a
  // different place if it were resolved against it.
  stdfs::current_path(dir.path());
  auto got = resolve_path(resolve_fs_root(), "tmp");
  // Restored before any ASSERT can return from the test.
  stdfs::current_path(saved);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // canonical is used because /tmp may itself be a link.
  EXPECT_EQ(*got, stdfs::canonical("/tmp"));
  EXPECT_EQ(resolve_fs_root(), stdfs::path("/"));
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split so that "b" is not read as part of the \xFF hex escape.
  EXPECT_EQ(path_text("/tmp/a\xFF"
                      "b"),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  // Valid multibyte UTF-8 passes through unchanged.
  EXPECT_EQ(path_text("/tmp/日本"), "/tmp/日本");
}

}  // namespace
}  // namespace zorvane::fs
