/*
 * Serves the console's static files. serve accepts GET and HEAD, resolve_static maps the request
 * path to a canonical file inside the root, and content_of returns that file's bytes. The reply
 * then shares the buffer through shared_body, with fixed security headers. content_of keeps a
 * cache keyed by path string and guarded by mutex_. An entry is reused only while the file's size
 * and modification time match. cached_bytes_ tracks the total size of the cached contents against
 * max_cached_bytes_.
 */
#include "bin/zv-relay/http/static_files.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bin/zv-relay/http/common.hpp"

namespace zorvane::zv_relay::http {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

/// Largest file served.
constexpr std::uintmax_t kMaxFileBytes = 32 * 1024 * 1024;

// Both paths are canonical here. For a root /srv/web, the file /srv/web/app.js gives "app.js" and
// is inside, while /srv/other gives "../other" and is outside.
bool inside(const fs::path& file, const fs::path& root) {
  const auto rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::optional<fs::path> existing_file(const fs::path& candidate, const fs::path& canonical_root) {
  std::error_code ec;
  // canonical resolves symbolic links and fails for a missing file. The containment test therefore
  // applies to the link's real target.
  const fs::path real = fs::canonical(candidate, ec);
  if (ec || !inside(real, canonical_root) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

std::optional<fs::path> resolve_static(const fs::path& root, std::string_view path) {
  // Only an absolute request path without NUL bytes is looked at.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  // The root is made canonical on every call, so the comparison in inside uses the same form as
  // each candidate.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;

  fs::path relative;
  std::string_view last;
  std::string_view rest = path.substr(1);
  // The path is split on '/' and empty segments are skipped, so "//a//b" names the same file as
  // "/a/b".
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (segment.empty()) continue;
    // A leading '.' refuses "..", "." and hidden names alike. A backslash anywhere in a segment
    // refuses it too.
    if (segment.front() == '.' || segment.find('\\') != std::string_view::npos) return std::nullopt;
    relative /= std::string(segment);
    last = segment;
  }

  fs::path candidate = canonical_root / relative;
  // A directory is served through its own index.html.
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (auto found = existing_file(candidate, canonical_root)) return found;
  // The root's index.html is served only when the last segment has no dot. For example, "/device"
  // falls back to it, while a missing "/app.js" gets nullopt and then a 404.
  if (last.find('.') == std::string_view::npos) {
    return existing_file(canonical_root / "index.html", canonical_root);
  }
  return std::nullopt;
}

std::string_view media_type(const fs::path& file) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // extension() includes the dot and the comparison is case-sensitive, so ".PNG" gets
  // application/octet-stream.
  const std::string extension = file.extension().string();
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(fs::path root, std::size_t max_cached_bytes)
    : root_(std::move(root)), max_cached_bytes_(max_cached_bytes) {}

std::shared_ptr<const std::string> StaticFiles::content_of(const fs::path& file) {
  std::error_code ec;
  // The size and modification time are read before the lock, and a cache hit needs both to match
  // the entry.
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return nullptr;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(file.string());
    if (found != entries_.end() && found->second.size == size &&
        found->second.modified == modified) {
      return found->second.content;
    }
  }
  // Read outside the lock: two readers of a changed file may both read it, one copy stays.
  std::ifstream in(file, std::ios::binary);
  auto content = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
  // A file that fails to open leaves the stream neither good nor at eof, so it yields nullptr.
  if (!in.good() && !in.eof()) return nullptr;
  const std::string key = file.string();
  std::lock_guard lock(mutex_);
  // An older entry for the same file is dropped and its bytes subtracted before anything new is
  // counted.
  if (const auto stale = entries_.find(key); stale != entries_.end()) {
    cached_bytes_ -= stale->second.content->size();
    entries_.erase(stale);
  }
  // A file larger than the whole cache is returned without being cached.
  if (content->size() > max_cached_bytes_) return content;
  // The cache is emptied at once rather than evicted entry by entry. For example, with a 64 MiB
  // limit, 60 MiB cached and a new 10 MiB file, the cache is cleared and then holds 10 MiB.
  // Buffers already handed to replies stay alive through their shared_ptr.
  if (cached_bytes_ + content->size() > max_cached_bytes_) {
    entries_.clear();
    cached_bytes_ = 0;
  }
  cached_bytes_ += content->size();
  entries_.emplace(key, Entry{modified, size, content});
  return content;
}

runtime::net::ServerReply StaticFiles::serve(const runtime::net::ServerRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return error_reply(405, "method not allowed");
  }
  const auto file = resolve_static(root_, request.path);
  auto content = file ? content_of(*file) : nullptr;
  // A path that does not resolve and a file that cannot be read are both answered 404.
  if (!content) return error_reply(404, "not found");

  runtime::net::ServerResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(media_type(*file))},
                      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                      {"X-Frame-Options", "DENY"},
                      {"Cache-Control", "no-cache"}};
  response.shared_body = std::move(content);
  return runtime::net::ServerReply{std::move(response), {}};
}

}  // namespace zorvane::zv_relay::http
