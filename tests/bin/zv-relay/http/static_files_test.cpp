#include "bin/zv-relay/http/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zorvane::zv_relay::http {
namespace {

namespace fs = std::filesystem;

TEST(StaticFilesTest, PathsResolveInsideTheRootOnly) {
  test::TempDir dir;
  const auto root = dir.path() / "web";
  dir.write("web/index.html", "index");
  dir.write("web/app/main.js", "js");
  dir.write("web/app/index.html", "app index");
  dir.write("web/.hidden", "no");
  dir.write("secret.txt", "outside");
  fs::create_symlink(dir.path() / "secret.txt", root / "leak.txt");
  const auto real_root = fs::canonical(root);

  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"/", real_root / "index.html"},
      {"/app/main.js", real_root / "app/main.js"},
      {"/app/", real_root / "app/index.html"},
      {"/device", real_root / "index.html"},
      {"/threads/th-1", real_root / "index.html"},
      {"/missing.css", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/app/../../secret.txt", std::nullopt},
      {"/.hidden", std::nullopt},
      {"/leak.txt", std::nullopt},
      {std::string("/index.html\0x", 13), std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(resolve_static(root, path), expected) << path;
}

TEST(StaticFilesTest, MediaTypesFollowTheExtension) {
  EXPECT_EQ(media_type("a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type("a/app.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type("a/s.css"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type("a/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace zorvane::zv_relay::http
