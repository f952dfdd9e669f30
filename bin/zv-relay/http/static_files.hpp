#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/net/server.hpp"

namespace zorvane::zv_relay::http {

/// The file under `root` that a decoded request path names: "index.html" for a directory, and
/// "index.html" of the root for a path whose last segment has no extension and names nothing
/// (console routes such as "/device"). nullopt for a path with "..", a hidden segment or a
/// NUL byte, one that leads outside `root` (through a symbolic link, say), or a missing file.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view path);

/// The media type of a file by its extension ("application/octet-stream" when unknown).
std::string_view media_type(const std::filesystem::path& file);

/// Serves GET and HEAD requests for the files under a root with the console's security
/// headers. A file is read once and its one copy is shared by every reply that sends it, until
/// its size or modification time changes, so that clients that request it again and again (and
/// read slowly) cost no copy each. Thread-safe.
class StaticFiles {
 public:
  /// Keeps at most `max_cached_bytes` of files (forgetting them all when more are needed).
  explicit StaticFiles(std::filesystem::path root, std::size_t max_cached_bytes = 64 * 1024 * 1024);

  runtime::net::ServerReply serve(const runtime::net::ServerRequest& request);

 private:
  struct Entry {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> content;
  };
  /// The content of `file`, from the cache while it is unchanged; nullptr when unreadable.
  std::shared_ptr<const std::string> content_of(const std::filesystem::path& file);

  const std::filesystem::path root_;
  const std::size_t max_cached_bytes_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  std::size_t cached_bytes_ = 0;                    // guarded by mutex_
};

}  // namespace zorvane::zv_relay::http
