/*
 * Serves "fs/list" and "fs/read" against the local filesystem with POSIX calls. Each blocking core
 * resolves the requested path against the root. It then either lists the directory through
 * read_directory and sort_entries, or reads a bounded head through read_file_head, and builds a
 * JSON reply. The awaitable wrappers run that whole core on the blocking pool. System failures
 * become Errors built from the errno code.
 */
#include "bin/zorvane/fs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <system_error>
#include <utility>

#include "bin/zorvane/fs/paths.hpp"
#include "runtime/blocking.hpp"
#include "runtime/json.hpp"
#include "runtime/lowercase.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::fs {

namespace stdfs = std::filesystem;
using runtime::Json;

namespace {

Error os_error(int err) {
  return Error::from(std::error_code(err, std::system_category()));
}

/// Closes a file descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// Reads into `buf` until it is full or the file ends; the byte count, or -errno.
ssize_t read_full(int fd, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      // An interrupted read is retried and a short read simply continues, so only end of file or
      // an error ends the loop early.
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

/// The refusal for anything that is neither a regular file nor a directory.
Error not_readable(mode_t mode) {
  if (S_ISDIR(mode)) return Error("ディレクトリは読み込めません");
  if (S_ISFIFO(mode)) return Error("名前付きパイプは読み込めません");
  if (S_ISCHR(mode)) return Error("キャラクタデバイスは読み込めません");
  if (S_ISBLK(mode)) return Error("ブロックデバイスは読み込めません");
  if (S_ISSOCK(mode)) return Error("ソケットは読み込めません");
  return Error("通常のファイル以外は読み込めません");
}

}  // namespace

Result<std::vector<DirEntry>> read_directory(const stdfs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return os_error(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(handle, &::closedir);
  const int dfd = ::dirfd(handle);
  // A slash is added only when missing, so "/tmp" becomes "/tmp/" and "/tmp/" stays as it is.
  const std::string prefix = dir.native().ends_with('/') ? dir.native() : dir.native() + "/";
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; errno, cleared before each call, tells
    // the two apart.
    errno = 0;
    const dirent* ent = ::readdir(handle);
    if (ent == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    // Statting relative to the open directory's descriptor, without following links, reports a
    // symbolic link as itself. A link to a directory is therefore listed as a file, with the
    // link's own size.
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    DirEntry entry;
    entry.name = runtime::utf8_lossy(name);
    entry.path = runtime::utf8_lossy(prefix + name);
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void sort_entries(std::vector<DirEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  // Each name is lower-cased once here, so the comparator does not redo it on every comparison.
  for (const auto& e : entries) keys.push_back(runtime::to_lower(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted rather than entries. The stable sort keeps the directory's own order among
  // names whose lower-cased keys are equal, such as "Readme" and "README".
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

Result<FileHead> read_file_head(const stdfs::path& file, std::size_t limit) {
  struct stat st {};
  // stat follows links and checks the type before anything is opened, since opening a named pipe
  // can block.
  if (::stat(file.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return not_readable(st.st_mode);
  // O_NONBLOCK keeps the open from waiting should the path have become a pipe meanwhile.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return os_error(errno);
  // The opened object is checked again because the path may have changed between stat and open.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return not_readable(st.st_mode);

  FileHead head;
  head.bytes.resize(limit);
  const ssize_t got = read_full(fd.get(), head.bytes.data(), limit);
  if (got < 0) return os_error(static_cast<int>(-got));
  head.bytes.resize(static_cast<std::size_t>(got));
  head.size = static_cast<std::uint64_t>(got);
  // A short read means the whole file is in hand, so the size is exact.
  if (static_cast<std::size_t>(got) < limit) return head;

  char probe[65536];
  // Exactly `limit` bytes were read. One more byte decides whether anything follows, so a file of
  // exactly the limit is not marked truncated.
  ssize_t more = read_full(fd.get(), probe, 1);
  if (more < 0) return os_error(static_cast<int>(-more));
  if (more == 0) return head;
  head.truncated = true;
  const auto meta_size = static_cast<std::uint64_t>(st.st_size);
  if (meta_size > limit) {
    head.size = meta_size;
    return head;
  }
  // The metadata says nothing useful (pseudo files report 0): count the rest by reading it.
  head.size += 1;
  // Take limit 400000 and a pseudo file of 450000 bytes that reports size 0: 400000 read, plus 1
  // probed, plus 49999 counted here gives 450000.
  for (;;) {
    more = read_full(fd.get(), probe, sizeof probe);
    if (more < 0) return os_error(static_cast<int>(-more));
    if (more == 0) break;
    head.size += static_cast<std::uint64_t>(more);
  }
  return head;
}

Result<Json> fs_list_blocking(const Json& params, const stdfs::path& root) {
  auto dir = resolve_path(root, runtime::string_param(params, "path").value_or(""));
  if (!dir.ok()) return std::move(dir).error();
  auto listed = read_directory(*dir);
  if (!listed.ok()) return std::move(listed).error();
  sort_entries(*listed);
  Json items = Json::array();
  for (auto& e : *listed) {
    items.push_back(Json{{"name", std::move(e.name)},
                         {"path", std::move(e.path)},
                         {"type", e.is_dir ? "dir" : "file"},
                         {"size", e.size}});
  }
  return Json{{"root", path_text(root)}, {"path", path_text(*dir)}, {"entries", std::move(items)}};
}

Result<Json> fs_read_blocking(const Json& params, const stdfs::path& root) {
  const std::string requested = runtime::string_param(params, "path").value_or("");
  // Unlike fs_list, a blank path is refused before resolving.
  if (runtime::is_blank(requested)) return Error("パスが必要です");
  auto file = resolve_path(root, requested);
  if (!file.ok()) return std::move(file).error();
  auto head = read_file_head(*file);
  if (!head.ok()) return std::move(head).error();
  // The kept bytes may end partway through a multibyte character; they are passed through
  // runtime::utf8_lossy to become text.
  return Json{{"path", path_text(*file)},
              {"content", runtime::utf8_lossy(head->bytes)},
              {"size", head->size},
              {"truncated", head->truncated}};
}

boost::asio::awaitable<Result<Json>> fs_list(Json params, stdfs::path root) {
  // params and root are moved into the job, so it owns them independently of the caller's frame.
  return runtime::run_blocking(
      [params = std::move(params), root = std::move(root)]() -> Result<Json> {
        return fs_list_blocking(params, root);
      });
}

boost::asio::awaitable<Result<Json>> fs_read(Json params, stdfs::path root) {
  return runtime::run_blocking(
      [params = std::move(params), root = std::move(root)]() -> Result<Json> {
        return fs_read_blocking(params, root);
      });
}

}  // namespace zorvane::fs
