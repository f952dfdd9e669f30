/*
 * Turns request text into canonical existing paths and asks git which working tree holds them.
 * resolve_path and git_query_dir touch the file system and belong on the blocking pool.
 * git_toplevel runs git as a coroutine. relative_inside and path_text work on the path text alone.
 */
#include "bin/zorvane/fs/paths.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "bin/zorvane/fs/git_run.hpp"
#include "runtime/blocking.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::fs {

namespace stdfs = std::filesystem;

stdfs::path resolve_fs_root() {
  std::error_code ec;
  auto root = stdfs::canonical("/", ec);
  // If the root cannot be canonicalized, the plain "/" is used instead.
  return ec ? stdfs::path("/") : root;
}

Result<stdfs::path> resolve_path(const stdfs::path& root, std::string_view request_path) {
  const std::string_view text = runtime::trim(request_path);
  // The system would stop reading the name at a NUL byte and so name another file.
  if (text.find('\0') != std::string_view::npos)
    return Error::from(std::make_error_code(std::errc::invalid_argument));
  stdfs::path candidate;
  if (text.empty()) {
    candidate = root;
  } else if (stdfs::path(text).is_absolute()) {
    candidate = stdfs::path(text);
  } else {
    candidate = root / stdfs::path(text);
  }
  std::error_code ec;
  // canonical fails when the path does not exist, and otherwise resolves symbolic links, "." and
  // "..".
  auto resolved = stdfs::canonical(candidate, ec);
  if (ec) return Error::from(ec);
  return resolved;
}

stdfs::path git_query_dir(const stdfs::path& resolved, const stdfs::path& root) {
  std::error_code ec;
  // An error while checking counts as "not a directory", so the parent is tried.
  if (stdfs::is_directory(resolved, ec)) return resolved;
  // The parent of "/" is "/" itself, so the root directory falls back to `root`.
  if (resolved.has_parent_path() && resolved.parent_path() != resolved)
    return resolved.parent_path();
  return root;
}

boost::asio::awaitable<Result<std::string>> git_toplevel(stdfs::path dir) {
  std::vector<std::string> args{"-C", dir.string(), "rev-parse", "--show-toplevel"};
  auto run = co_await run_git(std::move(args));
  if (!run.ok()) co_return std::move(run).error();
  if (!run->status.success()) {
    co_return Error("git リポジトリが見つかりません: " + trimmed_text(run->err));
  }
  std::string top = trimmed_text(run->out);
  // Even a successful run with empty output is reported as no repository.
  if (top.empty()) co_return Error("git リポジトリが見つかりません");
  co_return top;
}

std::optional<stdfs::path> relative_inside(const stdfs::path& path, const stdfs::path& root) {
  auto components = [](const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      out.push_back(part);
    }
    return out;
  };
  const auto inner = components(path);
  const auto outer = components(root);
  // Lexical only: path /a/b/c with root /a gives b/c, while root /a/b/c/d gives nullopt. Empty and
  // "." components are dropped on both sides.
  if (outer.size() > inner.size()) return std::nullopt;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return std::nullopt;
  }
  stdfs::path rel;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) rel /= inner[i];
  return rel;
}

std::string path_text(const stdfs::path& path) {
  return runtime::utf8_lossy(path.native());
}

}  // namespace zorvane::fs
