/*
 * Routes fs requests to their handler through a fixed table of method names. A linear search finds
 * the handler, and its by-value parameters receive copies of params and root.
 */
#include "bin/zorvane/fs/workspace.hpp"

#include <nlohmann/json.hpp>

#include "bin/zorvane/fs/files.hpp"
#include "bin/zorvane/fs/git.hpp"

namespace zorvane::fs {

namespace {

using Operation = boost::asio::awaitable<Result<nlohmann::json>> (*)(nlohmann::json,
                                                                     std::filesystem::path);

Operation find_operation(std::string_view method) {
  struct Row {
    std::string_view method;
    Operation operation;
  };
  // Names must match exactly; an unknown method yields nullptr, which the caller turns into
  // "unsupported fs method".
  static constexpr Row kTable[] = {
      {"fs/list", &fs_list},
      {"fs/read", &fs_read},
      {"fs/diff", &fs_diff},
      {"fs/git/stage", &fs_git_stage},
      {"fs/git/commit", &fs_git_commit},
      {"fs/git/changed", &fs_git_changed},
      {"fs/git/diffstat", &fs_git_diffstat},
  };
  for (const auto& row : kTable) {
    if (row.method == method) return row.operation;
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> handle_fs_request(
    std::string_view method, const nlohmann::json& params, const std::filesystem::path& root) {
  Operation operation = find_operation(method);
  if (operation == nullptr) co_return Error("unsupported fs method");
  co_return co_await operation(params, root);
}

}  // namespace zorvane::fs
