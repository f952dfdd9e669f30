#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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

/// Serves GET and HEAD requests from `root` with the console's security headers.
runtime::net::ServerReply serve_static(const std::filesystem::path& root,
                                       const runtime::net::ServerRequest& request);

}  // namespace zorvane::zv_relay::http
