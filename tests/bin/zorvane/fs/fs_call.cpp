/*
 * Shared helpers for the workspace tests. A global gtest environment points HOME and
 * XDG_CONFIG_HOME at a temporary directory and disables system git configuration before any test
 * runs. call_fs drives the asynchronous handle_fs_request to completion and flattens its result
 * into a Reply. git and GitRepo run the git command line against a directory to prepare
 * repositories for the tests.
 */
#include "tests/bin/zorvane/fs/fs_call.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>

#include "bin/zorvane/fs/workspace.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"

namespace zorvane::fs::test {

namespace {

/// Keeps the user's and the system's git configuration out of the tests.
class GitIsolation : public ::testing::Environment {
 public:
  // Git reads its global configuration through HOME or XDG_CONFIG_HOME, so both point at an empty
  // temporary directory. Variables that would redirect git to another repository or index are
  // removed.
  void SetUp() override {
    home_ = std::make_unique<zorvane::test::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL"})
      ::unsetenv(name);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<zorvane::test::TempDir> home_;
};

// Registered during static initialisation, so it is in place before RUN_ALL_TESTS. gtest owns the
// environment and deletes it.
const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new GitIsolation);

}  // namespace

Reply call_fs(const std::string& method, const nlohmann::json& params,
              const std::filesystem::path& root) {
  SCOPED_TRACE(method + " " + params.dump());
  // The coroutine turns the handler's result into a Reply, with the value on success or the
  // error's message otherwise.
  const auto request = [&]() -> boost::asio::awaitable<Reply> {
    auto result = co_await handle_fs_request(method, params, root);
    Reply reply;
    reply.ok = result.ok();
    if (result.ok()) {
      reply.result = std::move(*result);
    } else {
      reply.error = result.error().message();
    }
    co_return reply;
  };
  return zorvane::test::run_async(request, {.threads = 2, .limit = std::chrono::seconds(20)});
}

// The argument list must not be empty, because its first element names the failed subcommand.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  zorvane::test::Command command;
  command.argv = {"git", "-C", dir.string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const auto outcome = zorvane::test::run(command);
  EXPECT_EQ(outcome.exit_code, 0) << "git " << args.front() << ": " << outcome.err;
  return outcome.out;
}

GitRepo::GitRepo() {
  // The branch is named main so tests do not depend on git's default branch. Signing is off so
  // commits need no key.
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Test User"});
  git({"config", "user.email", "test@example.com"});
  git({"config", "commit.gpgsign", "false"});
}

void GitRepo::commit_all(const std::string& message) const {
  // "add -A" also stages deletions, so the commit matches the working tree.
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

}  // namespace zorvane::fs::test
