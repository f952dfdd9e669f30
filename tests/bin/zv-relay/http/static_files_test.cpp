/*
 * Checks the static file server. resolve_static maps request paths to files inside a web root, and
 * media_type picks a Content-Type from the extension. StaticFiles serves GET requests with the
 * console's Content-Security-Policy and keeps a size-bounded cache of shared bodies. Each test
 * writes its files into a fresh TempDir, so paths, symlinks and contents are built anew every
 * time. The cache test depends on order, since each serve sees what earlier writes and serves left
 * behind.
 */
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
  // A symlink inside the root that points outside it, which resolution must refuse rather than
  // follow.
  fs::create_symlink(dir.path() / "secret.txt", root / "leak.txt");
  // Expected paths are built on the canonical root, because resolved paths are what resolve_static
  // returns.
  const auto real_root = fs::canonical(root);

  // A directory falls back to its index.html, and a path with no extension such as /device falls
  // back to the root index, but a missing file with an extension is not found. Traversal, hidden
  // names, paths without a leading '/', and an embedded NUL all give nullopt. The NUL string is 13
  // bytes, so the NUL and the 'x' after it are kept.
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

// Returns the value of the first header whose name matches exactly, case included.
std::optional<std::string> header(const runtime::net::ServerResponse& response,
                                  std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

std::string body_of(const runtime::net::ServerResponse& response) {
  // Cached replies carry their bytes in shared_body and other replies in body, so this reads
  // whichever one is set.
  return response.shared_body ? *response.shared_body : response.body;
}

runtime::net::ServerRequest get(std::string path) {
  runtime::net::ServerRequest request;
  request.method = "GET";
  request.target = path;
  request.path = std::move(path);
  return request;
}

TEST(StaticFilesTest, PagesAndScriptsCarryTheConsolePolicy) {
  test::TempDir dir;
  dir.write("web/index.html", "<!doctype html>console");
  dir.write("web/js/app.js", "export {};");
  StaticFiles files(dir.path() / "web");
  runtime::net::ServerRequest request;
  request.method = "GET";
  // The query string sits only in target, and what is served follows path "/".
  request.target = "/?agentId=a&pairingKey=secret";
  request.path = "/";

  const auto page = files.serve(request).response;
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(body_of(page), "<!doctype html>console");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src data: blob:; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");

  request.path = "/js/app.js";
  const auto script = files.serve(request).response;
  EXPECT_EQ(body_of(script), "export {};");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  // Scripts carry the same policy as the page.
  EXPECT_EQ(header(script, "Content-Security-Policy"), header(page, "Content-Security-Policy"));

  // POST gives 405 even for a file that exists.
  request.method = "POST";
  EXPECT_EQ(files.serve(request).response.status, 405u);
}

TEST(StaticFilesTest, EveryReplyOfAFileSharesOneCopyUntilTheFileChanges) {
  test::TempDir dir;
  dir.write("web/index.html", "index");
  const auto script = dir.write("web/big.js", std::string(300000, 'a'));
  // The 400000-byte limit holds the 300000-byte script alone, but not together with the
  // 395000-byte file added later.
  StaticFiles files(dir.path() / "web", 400000);

  const auto first = files.serve(get("/big.js")).response.shared_body;
  const auto second = files.serve(get("/big.js")).response.shared_body;
  ASSERT_TRUE(first);
  // The same pointer shows that both replies share one cached copy.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->size(), 300000u);

  // A rewritten file must be noticed on the very next serve.
  dir.write("web/big.js", "changed");
  const auto changed = files.serve(get("/big.js")).response.shared_body;
  EXPECT_EQ(*changed, "changed");
  EXPECT_EQ(*first, std::string(300000, 'a'));  // a reply still sending keeps its copy

  // Past the cache's size files are forgotten, never held beyond it.
  dir.write("web/other.js", std::string(395000, 'b'));
  // The 395000-byte file fits the limit on its own, so it is cached and the next serve shares it,
  // while big.js still comes back with its current content.
  const auto other = files.serve(get("/other.js")).response.shared_body;
  EXPECT_EQ(files.serve(get("/other.js")).response.shared_body.get(), other.get());
  EXPECT_EQ(*files.serve(get("/big.js")).response.shared_body, "changed");
  // Once the file is deleted, a request gives 404 even though a copy was cached earlier.
  fs::remove(script);
  EXPECT_EQ(files.serve(get("/big.js")).response.status, 404u);
}

}  // namespace
}  // namespace zorvane::zv_relay::http
