#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/child_process.hpp"
#include "runtime/result.hpp"

namespace zorvane::fs {

/// Runs "git" from the executable search path with `args`, standard input empty and both
/// outputs captured; `env` is set on top of the inherited environment. Fails only when git
/// cannot be started (the operating system's error; "Invalid argument" for an argument
/// holding a NUL byte).
boost::asio::awaitable<Result<runtime::Captured>> run_git(
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {});

/// Output bytes as text: invalid UTF-8 replaced by U+FFFD, white space trimmed from both ends.
std::string trimmed_text(std::string_view bytes);

/// Global git options, with the environment they read, that keep git from running programs
/// which the repository configures: no file-system monitor, no hooks, and the clean, smudge
/// and process filters defined by the repository's own configuration files (local and
/// worktree, with the files they include) turned off. Filters of the user's and the system's
/// configuration stay. Together with "--no-ext-diff" and "--no-textconv" on git diff, this
/// is how the read-only requests and staging run git; a commit runs its hooks.
struct GitGuard {
  std::vector<std::string> options;
  std::vector<std::pair<std::string, std::string>> env;
};

/// The settings of filter programs defined by the repository's own configuration, read from
/// the output of `git config -z --show-scope --get-regexp`.
std::vector<std::string> repository_filter_keys(std::string_view listing);

/// The GitGuard of the repository at `repo`, after one git run that lists its filters. When
/// the configuration cannot be read it fails with `prefix` and git's trimmed standard error,
/// as the request's own git run would; when git cannot be started, with the system's error.
boost::asio::awaitable<Result<GitGuard>> guard_repository(const std::string& repo,
                                                          std::string_view prefix);

}  // namespace zorvane::fs
