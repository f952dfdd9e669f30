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

std::optional<std::string> header(const runtime::net::ServerResponse& response,
                                  std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

TEST(StaticFilesTest, PagesAndScriptsCarryTheConsolePolicy) {
  test::TempDir dir;
  dir.write("web/index.html", "<!doctype html>console");
  dir.write("web/js/app.js", "export {};");
  runtime::net::ServerRequest request;
  request.method = "GET";
  request.target = "/?agentId=a&pairingKey=secret";
  request.path = "/";

  const auto page = serve_static(dir.path() / "web", request).response;
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<!doctype html>console");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src data: blob:; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");

  request.path = "/js/app.js";
  const auto script = serve_static(dir.path() / "web", request).response;
  EXPECT_EQ(script.body, "export {};");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(script, "Content-Security-Policy"), header(page, "Content-Security-Policy"));

  request.method = "POST";
  EXPECT_EQ(serve_static(dir.path() / "web", request).response.status, 405u);
}

}  // namespace
}  // namespace zorvane::zv_relay::http
