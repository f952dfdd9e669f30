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

}  // namespace zorvane::fs
