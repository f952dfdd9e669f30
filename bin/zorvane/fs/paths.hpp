#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::fs {

/// The workspace root: the canonical file-system root, or "/" when that cannot be resolved.
std::filesystem::path resolve_fs_root();

/// Blocking: trims the request path, takes a blank one as `root` and a relative one as
/// relative to `root`, and canonicalizes it; the path must exist.
Result<std::filesystem::path> resolve_path(const std::filesystem::path& root,
                                           std::string_view request_path);

/// Blocking: the directory git is asked about for `resolved`: the path itself when it is a
/// directory, else its parent, else `root`.
std::filesystem::path git_query_dir(const std::filesystem::path& resolved,
                                    const std::filesystem::path& root);

/// The top-level directory of the working tree holding directory `dir`, as git reports it, trimmed.
boost::asio::awaitable<Result<std::string>> git_toplevel(std::filesystem::path dir);

/// `path` relative to `root`, compared component by component; empty when they are the same
/// directory and nullopt when `path` is not inside `root`.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& root);

/// A path as reply text: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zorvane::fs
