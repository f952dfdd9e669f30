#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/zorvane/fs/git_status.hpp"
#include "runtime/result.hpp"

namespace zorvane::fs {

/// "fs/diff": git's diff of one path against the index, and whether an unchanged path is untracked.
boost::asio::awaitable<Result<nlohmann::json>> fs_diff(nlohmann::json params,
                                                       std::filesystem::path root);

/// "fs/git/changed": the repository's changed files, untracked files listed one by one.
boost::asio::awaitable<Result<nlohmann::json>> fs_git_changed(nlohmann::json params,
                                                              std::filesystem::path root);

/// "fs/git/diffstat": git's numstat of the working tree and of the index, unparsed.
boost::asio::awaitable<Result<nlohmann::json>> fs_git_diffstat(nlohmann::json params,
                                                               std::filesystem::path root);

/// "fs/git/stage": stages every change of the whole repository.
boost::asio::awaitable<Result<nlohmann::json>> fs_git_stage(nlohmann::json params,
                                                            std::filesystem::path root);

/// "fs/git/commit": commits the index with the trimmed params "message".
boost::asio::awaitable<Result<nlohmann::json>> fs_git_commit(nlohmann::json params,
                                                             std::filesystem::path root);

}  // namespace zorvane::fs
