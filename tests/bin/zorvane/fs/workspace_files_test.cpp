/*
 * Drives the "fs/list" and "fs/read" requests through call_fs against temporary directories and
 * compares the JSON replies, or the error text, with expected values. Listings give every entry's
 * name, path, type and size, with links reported as files and not followed. Reads return the
 * resolved path, at most 400000 bytes of content, the whole size and a truncation flag, with
 * invalid UTF-8 replaced. Reads refuse directories, devices, pipes and sockets. The last test
 * checks that only exact method names are dispatched.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin/zorvane/fs/paths.hpp"
#include "tests/bin/zorvane/fs/fs_call.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::fs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test::call_fs;

// lstat reports a link's own size, not its target's, which matches a listing that does not follow
// links.
std::uint64_t own_size(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_size);
}

// Builds one expected listing entry, taking its size from the file on disk.
json entry(const stdfs::path& dir, const std::string& name, const char* type) {
  return json{{"name", name},
              {"path", (dir / name).string()},
              {"type", type},
              {"size", own_size(dir / name)}};
}

/// A directory with names in no particular order, a link to a directory and an invalid UTF-8 name.
class ListFixture {
 public:
  // Names are created out of order so that the listing's own ordering is what gets checked.
  // "\xFF.bin" is a name that is not valid UTF-8.
  ListFixture() {
    tmp.write("b", "bb");
    tmp.write("a.txt", "a");
    tmp.write("e.txt", "");
    tmp.write("É.txt", "accent");
    tmp.write("\xFF.bin", "\x01");
    stdfs::create_directory(tmp.path() / "A");
    stdfs::create_directory(tmp.path() / "z");
    tmp.write("A/inner.txt", "inner");
    stdfs::create_directory_symlink(tmp.path() / "A", tmp.path() / "dirlink");
  }
  zorvane::test::TempDir tmp;
};

TEST(FsList, Table) {
  ListFixture f;
  const auto root = f.tmp.path();
  const auto d = root;
  // Directories come before files, and this array fixes the order within each group.
  const json top_entries = json::array({
      entry(d, "A", "dir"),
      entry(d, "z", "dir"),
      entry(d, "a.txt", "file"),
      entry(d, "b", "file"),
      entry(d, "dirlink", "file"),  // a link is not followed, even to a directory
      entry(d, "e.txt", "file"),
      entry(d, "É.txt", "file"),
      json{{"name", "\xEF\xBF\xBD.bin"},
           {"path", (d / "\xEF\xBF\xBD.bin").string()},
           {"type", "file"},
           {"size", 1}},
  });
  const json root_listing{
      {"root", root.string()}, {"path", root.string()}, {"entries", top_entries}};
  const json inner_listing{{"root", root.string()},
                           {"path", (root / "A").string()},
                           {"entries", json::array({entry(root / "A", "inner.txt", "file")})}};
  struct Case {
    const char* what;
    json params;
    json expected;      // the reply, when the request succeeds
    std::string error;  // the failure message otherwise
  } cases[] = {
      {"no params lists the root", nullptr, root_listing, ""},
      {"params not an object", json::array({"A"}), root_listing, ""},
      {"path of the wrong type", json{{"path", 5}}, root_listing, ""},
      {"blank path", json{{"path", "  "}}, root_listing, ""},
      {"relative path", json{{"path", "A"}}, inner_listing, ""},
      {"through the link", json{{"path", "dirlink"}}, inner_listing, ""},
      {"absolute path", json{{"path", (root / "A").string()}}, inner_listing, ""},
      {"regular file", json{{"path", "b"}}, nullptr, "Not a directory (os error 20)"},
      {"missing", json{{"path", "nope"}}, nullptr, "No such file or directory (os error 2)"},
  };
  // Params that are missing, not an object, of the wrong type or blank all fall back to listing
  // the root.
  for (const auto& c : cases) {
    // call_fs dispatches the method with its params and the workspace root that relative paths
    // resolve against.
    auto reply = call_fs("fs/list", c.params, root);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
      EXPECT_EQ(reply.result, c.expected) << c.what;
    } else {
      ASSERT_FALSE(reply.ok) << c.what;
      EXPECT_EQ(reply.error, c.error) << c.what;
    }
  }
}

// With "/" as the workspace root and no path, the listing is of "/" itself.
TEST(FsList, FileSystemRootByDefault) {
  auto reply = call_fs("fs/list", nullptr, resolve_fs_root());
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result["root"], "/");
  EXPECT_EQ(reply.result["path"], "/");
  bool saw_tmp = false;
  for (const auto& e : reply.result["entries"]) {
    // saw_tmp is reassigned at each "tmp" entry, so the last such entry decides.
    if (e["name"] == "tmp") saw_tmp = e["path"] == "/tmp" && e["type"] == "dir";
  }
  EXPECT_TRUE(saw_tmp) << reply.result.dump();
}

TEST(FsList, UnreadableDirectoryFails) {
  // The effective user root bypasses permission checks, so the failure could not be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  zorvane::test::TempDir tmp;
  tmp.write("locked/x", "x");
  stdfs::permissions(tmp.path() / "locked", stdfs::perms::owner_write);  // listing needs read
  auto reply = call_fs("fs/list", json{{"path", "locked"}}, tmp.path());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Permission denied (os error 13)");
}

// Repeats a to z so that any cut or shift in the content changes the compared text; pattern(28) is
// "abc…zab".
std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

json read_reply(const stdfs::path& path, const std::string& content, std::uint64_t size,
                bool truncated) {
  return json{
      {"path", path.string()}, {"content", content}, {"size", size}, {"truncated", truncated}};
}

TEST(FsRead, Table) {
  zorvane::test::TempDir tmp;
  const auto root = tmp.path();
  // Sizes around the 400000-byte limit that fs/read keeps.
  const std::string exact = pattern(400000);
  const std::string over = pattern(400001);
  // "€" is three bytes; the limit cuts the last one after two of them.
  const std::string cut = pattern(399998) + "\xE2\x82\xAC";
  tmp.write("small.txt", "hello\nworld\n");
  tmp.write("exact", exact);
  tmp.write("over", over);
  tmp.write("cut", cut);
  // An explicit length of 8 keeps the leading NUL. \xFF, \xFE, \xC0 and \xAF are each replaced by
  // the three-byte replacement character, which gives 2 + 12 + 2 = 16 bytes, while size still
  // reports the 8 bytes on disk.
  tmp.write("binary", std::string("\x00\x01\xFF\xFEok\xC0\xAF", 8));
  tmp.write("empty", "");
  tmp.write("日本語.txt", "こんにちは");
  // The reply names the link's target, and the " link " request shows that the path is trimmed
  // first.
  stdfs::create_symlink(root / "small.txt", root / "link");
  stdfs::create_directory(root / "dir");
  struct Case {
    const char* what;
    json params;
    json expected;
    std::string error;
  } cases[] = {
      {"small file", json{{"path", "small.txt"}},
       read_reply(root / "small.txt", "hello\nworld\n", 12, false), ""},
      {"exactly the limit", json{{"path", "exact"}},
       read_reply(root / "exact", exact, 400000, false), ""},
      {"one byte over", json{{"path", "over"}},
       read_reply(root / "over", over.substr(0, 400000), 400001, true), ""},
      {"character cut at the limit", json{{"path", "cut"}},
       read_reply(root / "cut", pattern(399998) + "\xEF\xBF\xBD", 400001, true), ""},
      {"binary content", json{{"path", "binary"}},
       read_reply(root / "binary",
                  std::string("\x00\x01\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD\xEF\xBF\xBD", 16), 8,
                  false),
       ""},
      {"empty file", json{{"path", "empty"}}, read_reply(root / "empty", "", 0, false), ""},
      {"UTF-8 name and content", json{{"path", "日本語.txt"}},
       read_reply(root / "日本語.txt", "こんにちは", 15, false), ""},
      {"symbolic link is followed", json{{"path", " link "}},
       read_reply(root / "small.txt", "hello\nworld\n", 12, false), ""},
      {"no params", nullptr, nullptr, "パスが必要です"},
      {"blank path", json{{"path", " \t "}}, nullptr, "パスが必要です"},
      {"path of the wrong type", json{{"path", true}}, nullptr, "パスが必要です"},
      {"directory", json{{"path", "dir"}}, nullptr, "ディレクトリは読み込めません"},
      {"missing", json{{"path", "missing"}}, nullptr, "No such file or directory (os error 2)"},
      {"character device", json{{"path", "/dev/zero"}}, nullptr,
       "キャラクタデバイスは読み込めません"},
      {"another character device", json{{"path", "/dev/null"}}, nullptr,
       "キャラクタデバイスは読み込めません"},
  };
  // An empty error means success is expected, and the reply must equal the expected JSON exactly.
  for (const auto& c : cases) {
    auto reply = call_fs("fs/read", c.params, root);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
      EXPECT_EQ(reply.result, c.expected) << c.what;
    } else {
      ASSERT_FALSE(reply.ok) << c.what;
      EXPECT_EQ(reply.error, c.error) << c.what;
    }
  }
}

// A pipe without a writer would block an open for reading for ever; it is refused instead.
TEST(FsRead, RefusesPipesAndSocketsWithoutHanging) {
  zorvane::test::TempDir tmp;
  // A FIFO with no writer; an ordinary open for reading on it would block.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tmp.path() / "sock").string();
  // The check keeps room for the terminating NUL, which the zero-initialised addr already
  // supplies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket file at sock_path that the request then names.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto fifo = call_fs("fs/read", json{{"path", "fifo"}}, tmp.path());
  EXPECT_FALSE(fifo.ok);
  EXPECT_EQ(fifo.error, "名前付きパイプは読み込めません");
  auto socket = call_fs("fs/read", json{{"path", "sock"}}, tmp.path());
  EXPECT_FALSE(socket.ok);
  EXPECT_EQ(socket.error, "ソケットは読み込めません");
  ::close(sock);
}

// The size of a huge file comes from its metadata; only the kept bytes are read.
TEST(FsRead, HugeSparseFile) {
  zorvane::test::TempDir tmp;
  const auto path = tmp.path() / "huge";
  // 10 << 30 is 10737418240 bytes, far more than could be read quickly.
  const std::uint64_t size = 10ull << 30;
  { std::ofstream(path).put('x'); }
  // Extending the file leaves the rest as zeros, so the content is "x" followed by 399999 NUL
  // bytes, which makes the 400000-byte limit.
  stdfs::resize_file(path, size);
  // An absolute path with "/" as the root, so the request does not depend on the temp directory.
  auto reply = call_fs("fs/read", json{{"path", path.string()}}, "/");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result["size"], size);
  EXPECT_EQ(reply.result["truncated"], true);
  EXPECT_EQ(reply.result["content"], "x" + std::string(399999, '\0'));
}

TEST(FsRead, PseudoFileOfSizeZeroIsRead) {
  // The expected content comes from reading the file directly, not from its metadata.
  const std::string whole = zorvane::test::read_file("/proc/self/cmdline");
  auto reply = call_fs("fs/read", json{{"path", "/proc/self/cmdline"}}, "/");
  ASSERT_TRUE(reply.ok) << reply.error;
  // The metadata says 0 bytes, yet the reply's size and content match what was actually read, so
  // fs/read does not trust a zero size.
  EXPECT_EQ(own_size("/proc/self/cmdline"), 0u);
  EXPECT_EQ(reply.result["size"], whole.size());
  EXPECT_EQ(reply.result["content"], whole);
  EXPECT_EQ(reply.result["truncated"], false);
}

// Matching is exact: a case change, a trailing space, an unfinished "fs/git", an empty string or
// another namespace all give the same refusal.
TEST(FsRequest, UnsupportedMethods) {
  for (const char* method :
       {"fs/unknown", "fs/List", "fs/list ", "fs/git", "fs/", "thread/list", ""}) {
    auto reply = call_fs(method, json{{"path", "/"}}, "/");
    ASSERT_FALSE(reply.ok) << method;
    EXPECT_EQ(reply.error, "unsupported fs method") << method;
  }
}

}  // namespace
}  // namespace zorvane::fs
