#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::fs {

/// The most bytes of a file that "fs/read" puts in its reply.
inline constexpr std::size_t kReadLimit = 400000;

/// One directory entry as "fs/list" reports it; name and path are already UTF-8 text.
struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
};

/// Lists `dir` in the system's order, with each entry's own metadata (links not followed);
/// the first entry whose metadata cannot be read fails the whole listing.
Result<std::vector<DirEntry>> read_directory(const std::filesystem::path& dir);

/// Sorts stably: directories first, then by lower-cased name compared byte by byte.
void sort_entries(std::vector<DirEntry>& entries);

/// The first bytes of a file and the file's whole size.
struct FileHead {
  std::string bytes;       ///< at most the limit
  std::uint64_t size = 0;  ///< the whole file, not only the kept part
  bool truncated = false;  ///< the file holds more than the limit
};

/// Reads at most `limit` bytes of a regular file. The size comes from the metadata when it is
/// non-zero and otherwise is counted by reading to the end. Directories and special files
/// (pipes, devices, sockets) are refused before they are opened.
Result<FileHead> read_file_head(const std::filesystem::path& file, std::size_t limit = kReadLimit);

/// Blocking core of fs_list: resolves, lists, sorts and builds the reply.
Result<nlohmann::json> fs_list_blocking(const nlohmann::json& params,
                                        const std::filesystem::path& root);

/// Blocking core of fs_read: checks the parameter, resolves, reads and builds the reply.
Result<nlohmann::json> fs_read_blocking(const nlohmann::json& params,
                                        const std::filesystem::path& root);

/// "fs/list": the sorted entries of the directory named by params "path" (blank: `root`), all
/// of its work done in one trip to the blocking pool.
boost::asio::awaitable<Result<nlohmann::json>> fs_list(nlohmann::json params,
                                                       std::filesystem::path root);

/// "fs/read": the first kReadLimit bytes of the file named by params "path", as text, all of
/// its work done in one trip to the blocking pool.
boost::asio::awaitable<Result<nlohmann::json>> fs_read(nlohmann::json params,
                                                       std::filesystem::path root);

}  // namespace zorvane::fs
