#include "bin/zorvane/fs/git_run.hpp"

#include "runtime/utf8.hpp"

namespace zorvane::fs {

boost::asio::awaitable<Result<runtime::Captured>> run_git(
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  // An argument cannot carry a NUL byte; cutting it there would run another command.
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos)
      co_return Error::from(std::make_error_code(std::errc::invalid_argument));
  }
  runtime::ProcessCommand command;
  command.program = "git";
  command.args = std::move(args);
  command.env = std::move(env);
  command.stdin_mode = runtime::Stdio::Null;
  co_return co_await runtime::run_captured(std::move(command));
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(runtime::trim(runtime::utf8_lossy(bytes)));
}

namespace {

/// Holds the empty value that --config-env gives the repository's filter settings.
constexpr std::string_view kEmptyVariable = "ZV_GIT_EMPTY_VALUE";

}  // namespace

std::vector<std::string> repository_filter_keys(std::string_view listing) {
  // Records are "<scope>\0<key>\n<value>\0", or "<scope>\0<key>\0" for a key without value.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    fields.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view scope = fields[i];
    const std::string_view key = fields[i + 1].substr(0, fields[i + 1].find('\n'));
    if (scope != "local" && scope != "worktree") continue;
    if (!key.starts_with("filter.")) continue;
    if (key.ends_with(".clean") || key.ends_with(".smudge") || key.ends_with(".process")) {
      keys.emplace_back(key);
    }
  }
  return keys;
}

boost::asio::awaitable<Result<GitGuard>> guard_repository(const std::string& repo,
                                                          std::string_view prefix) {
  std::vector<std::string> args{"-C",           repo,           "config",    "-z",
                                "--show-scope", "--get-regexp", "^filter\\."};
  auto listed = co_await run_git(std::move(args));
  if (!listed.ok()) co_return std::move(listed).error();
  // Status 1 means that no setting matched.
  const int code = listed->status.code.value_or(-1);
  if (code != 0 && code != 1) co_return Error(std::string(prefix) + trimmed_text(listed->err));
  GitGuard guard;
  guard.options = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  // --config-env takes the name up to the last "=", so a filter named "a=b" is matched too,
  // which "-c" would split at its first "=".
  for (const auto& key : repository_filter_keys(listed->out)) {
    guard.options.push_back("--config-env=" + key + "=" + std::string(kEmptyVariable));
  }
  guard.env = {{std::string(kEmptyVariable), ""}};
  co_return guard;
}

}  // namespace zorvane::fs
