/*
 * Implements the git requests of the fs interface, each answering with a JSON object. Every
 * request turns its "path" parameter into an existing path and finds the working tree that holds
 * it, using one trip to the blocking pool and one `rev-parse --show-toplevel` run, and then runs
 * git at that tree's top directory. git_in puts "-C repo" and, when given, a GitGuard's options
 * and environment in front of each command, and turns a non-zero exit into an error. Diff,
 * changed, diffstat and stage read a GitGuard first, which costs one more git run; commit runs
 * without one. The first failing step's error is the reply.
 */
#include "bin/zorvane/fs/git.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "bin/zorvane/fs/files.hpp"
#include "bin/zorvane/fs/git_run.hpp"
#include "bin/zorvane/fs/paths.hpp"
#include "runtime/blocking.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::fs {

namespace stdfs = std::filesystem;
using runtime::Json;

namespace {

/// The resolved request path and the repository it belongs to.
struct Target {
  stdfs::path path;
  // The top directory exactly as git printed it, trimmed; every later git run of the request uses
  // it as its -C directory.
  std::string repo;
};

/// The resolved request path and the directory to ask git about.
struct Located {
  stdfs::path path;
  // The path itself when it is a directory, otherwise its parent, otherwise the root; git is asked
  // about this directory.
  stdfs::path query_dir;
};

/// Checks the "path" parameter, resolves it and finds its repository; the file-system work is
/// one trip to the blocking pool.
boost::asio::awaitable<Result<Target>> find_repository(const Json& params, stdfs::path root) {
  // When string_param yields nothing, the empty default is rejected as blank on the next line.
  std::string requested = runtime::string_param(params, "path").value_or("");
  if (runtime::is_blank(requested)) co_return Error("パスが必要です");
  // The lambda captures locals by reference, which holds because the coroutine awaits it before
  // they go out of scope.
  auto located = co_await runtime::run_blocking([&requested, &root]() -> Result<Located> {
    auto path = resolve_path(root, requested);
    if (!path.ok()) return std::move(path).error();
    stdfs::path dir = git_query_dir(*path, root);
    return Located{std::move(*path), std::move(dir)};
  });
  if (!located.ok()) co_return std::move(located).error();
  auto repo = co_await git_toplevel(located->query_dir);
  if (!repo.ok()) co_return std::move(repo).error();
  co_return Target{std::move(located->path), std::move(*repo)};
}

/// Runs git in `repo`, with the options of `guard` when given; a non-zero exit becomes
/// `prefix` followed by git's trimmed standard error.
boost::asio::awaitable<Result<runtime::Captured>> git_in(
    const std::string& repo, const GitGuard* guard, std::vector<std::string> args,
    std::string_view prefix, std::vector<std::pair<std::string, std::string>> env = {}) {
  // "-C" and the global options must come before the subcommand, so they are built here and put in
  // front. For example, {"add", "-A"} with a guard becomes {"-C", repo, "-c",
  // "core.fsmonitor=false", ..., "add", "-A"}.
  std::vector<std::string> head{"-C", repo};
  if (guard) {
    head.insert(head.end(), guard->options.begin(), guard->options.end());
    env.insert(env.end(), guard->env.begin(), guard->env.end());
  }
  args.insert(args.begin(), head.begin(), head.end());
  auto run = co_await run_git(std::move(args), std::move(env));
  if (!run.ok()) co_return std::move(run).error();
  // With prefix "git add に失敗しました: ", the error is that text followed by git's trimmed standard
  // error; an empty prefix leaves only the standard error.
  if (!run->status.success()) co_return Error(std::string(prefix) + trimmed_text(run->err));
  co_return std::move(*run);
}

}  // namespace

boost::asio::awaitable<Result<Json>> fs_diff(Json params, stdfs::path root) {
  auto target = co_await find_repository(params, std::move(root));
  if (!target.ok()) co_return std::move(target).error();
  // The comparison is component by component. A path of /w/r/src/a.c in repository /w/r gives
  // src/a.c, and /w/r itself gives an empty path.
  auto rel = relative_inside(target->path, stdfs::path(target->repo));
  if (!rel) co_return Error("指定パスは git リポジトリ外です");
  // git rejects an empty pathspec; the top directory itself is the whole working tree. The
  // path is literal: a file named "*.c" or ":(glob)x" means that file only.
  const std::string pathspec = rel->empty() ? std::string(".") : rel->string();
  // The guard read and the diff share one prefix, so either failure reads the same.
  constexpr std::string_view kFailed = "差分の取得に失敗しました: ";
  auto guard = co_await guard_repository(target->repo, kFailed);
  if (!guard.ok()) co_return std::move(guard).error();
  // "--literal-pathspecs" is a global option and stays before "diff"; "--" keeps a path starting
  // with "-" from being read as an option.
  std::vector<std::string> diff_args{
      "--literal-pathspecs", "diff", "--no-ext-diff", "--no-textconv",
      "--no-color",          "--",   pathspec};
  auto diff = co_await git_in(target->repo, &*guard, std::move(diff_args), kFailed);
  if (!diff.ok()) co_return std::move(diff).error();
  // An empty diff can mean either an unchanged path or one git does not track, so untracked,
  // non-ignored files under the pathspec are listed. If that run fails, the path is reported as
  // not untracked, so its message is never used.
  bool untracked = false;
  if (runtime::is_blank(diff->out)) {
    std::vector<std::string> others_args{"--literal-pathspecs", "ls-files", "--others",
                                         "--exclude-standard",  "--",       pathspec};
    auto others = co_await git_in(target->repo, &*guard, std::move(others_args), "");
    untracked = others.ok() && !others->out.empty();
  }
  co_return Json{{"path", path_text(target->path)},
                 {"repo", target->repo},
                 {"diff", runtime::utf8_lossy(diff->out)},
                 {"untracked", untracked}};
}

boost::asio::awaitable<Result<Json>> fs_git_changed(Json params, stdfs::path root) {
  auto target = co_await find_repository(params, std::move(root));
  if (!target.ok()) co_return std::move(target).error();
  constexpr std::string_view kFailed = "git status に失敗しました: ";
  auto guard = co_await guard_repository(target->repo, kFailed);
  if (!guard.ok()) co_return std::move(guard).error();
  // "-z" gives NUL-separated records for parse_status_z, and "--untracked-files=all" lists each
  // file inside an untracked directory rather than the directory alone.
  std::vector<std::string> args{"status", "--porcelain", "-z", "--untracked-files=all"};
  auto status = co_await git_in(target->repo, &*guard, std::move(args), kFailed);
  if (!status.ok()) co_return std::move(status).error();
  Json entries = Json::array();
  const stdfs::path repo_path(target->repo);
  for (auto& e : parse_status_z(status->out)) {
    Json item{
        {"status", std::move(e.status)}, {"path", (repo_path / e.rel).string()}, {"rel", e.rel}};
    if (e.old_rel) item["old_rel"] = std::move(*e.old_rel);
    entries.push_back(std::move(item));
  }
  co_return Json{{"repo", target->repo}, {"entries", std::move(entries)}};
}

boost::asio::awaitable<Result<Json>> fs_git_diffstat(Json params, stdfs::path root) {
  auto target = co_await find_repository(params, std::move(root));
  if (!target.ok()) co_return std::move(target).error();
  constexpr std::string_view kFailed = "git diff に失敗しました: ";
  auto guard = co_await guard_repository(target->repo, kFailed);
  if (!guard.ok()) co_return std::move(guard).error();
  // Two runs: the working tree against the index, then, with "--cached", the index against the
  // last commit. A failure of either fails the whole request, each with its own prefix.
  std::vector<std::string> work_args{"diff", "--no-ext-diff", "--no-textconv", "--numstat",
                                     "--no-color"};
  auto work = co_await git_in(target->repo, &*guard, std::move(work_args), kFailed);
  if (!work.ok()) co_return std::move(work).error();
  std::vector<std::string> cached_args{"diff",     "--no-ext-diff", "--no-textconv",
                                       "--cached", "--numstat",     "--no-color"};
  auto cached = co_await git_in(target->repo, &*guard, std::move(cached_args),
                                "git diff --cached に失敗しました: ");
  if (!cached.ok()) co_return std::move(cached).error();
  co_return Json{{"repo", target->repo},
                 {"numstat", runtime::utf8_lossy(work->out)},
                 {"numstat_cached", runtime::utf8_lossy(cached->out)}};
}

boost::asio::awaitable<Result<Json>> fs_git_stage(Json params, stdfs::path root) {
  auto target = co_await find_repository(params, std::move(root));
  if (!target.ok()) co_return std::move(target).error();
  constexpr std::string_view kFailed = "git add に失敗しました: ";
  auto guard = co_await guard_repository(target->repo, kFailed);
  if (!guard.ok()) co_return std::move(guard).error();
  // "add -A" without a pathspec stages changes across the whole working tree, whichever path
  // inside it was requested.
  std::vector<std::string> args{"add", "-A"};
  auto add = co_await git_in(target->repo, &*guard, std::move(args), kFailed);
  if (!add.ok()) co_return std::move(add).error();
  co_return Json{{"repo", target->repo}, {"ok", true}};
}

boost::asio::awaitable<Result<Json>> fs_git_commit(Json params, stdfs::path root) {
  // The path is checked here so that a blank path is reported before a missing message;
  // find_repository repeats the same check.
  std::string requested = runtime::string_param(params, "path").value_or("");
  if (runtime::is_blank(requested)) co_return Error("パスが必要です");
  const std::string message = runtime::string_param(params, "message").value_or("");
  const std::string_view trimmed = runtime::trim(message);
  // A message of only white space is rejected, and the trimmed text is what gets committed.
  if (trimmed.empty()) co_return Error("commit message が必要です");
  auto target = co_await find_repository(params, std::move(root));
  if (!target.ok()) co_return std::move(target).error();
  std::vector<std::string> args{"commit", "-m", std::string(trimmed), "--no-gpg-sign"};
  // GIT_TERMINAL_PROMPT=0 stops git from asking for input on a terminal.
  std::vector<std::pair<std::string, std::string>> env{{"GIT_TERMINAL_PROMPT", "0"}};
  // No guard is passed, so the repository's hooks, file-system monitor and filters apply to the
  // commit.
  auto commit = co_await git_in(target->repo, nullptr, std::move(args),
                                "git commit に失敗しました: ", std::move(env));
  if (!commit.ok()) co_return std::move(commit).error();
  co_return Json{{"repo", target->repo}, {"stdout", runtime::utf8_lossy(commit->out)}};
}

}  // namespace zorvane::fs
