// The real zv against stalled or hostile peers, hostile repository configuration and prying
// local users: it keeps serving and leaks no secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/bin/zorvane/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

/// Runs git in `repo` with HOME = `home`; fails the test when git fails.
void git_in(const std::filesystem::path& repo, const std::filesystem::path& home,
            std::vector<std::string> args) {
  Command c;
  c.argv = {"git", "-C", repo.string()};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env["HOME"] = home.string();
  const auto out = run(c);
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

/// A repository with one commit, its user configured; returns its canonical path.
std::filesystem::path make_repository(const TempDir& home, const std::string& name) {
  const auto repo = home.path() / name;
  home.write(name + "/notes.txt", "first line\n");
  git_in(repo, home.path(), {"init", "-q"});
  git_in(repo, home.path(), {"config", "user.email", "e2e@example.invalid"});
  git_in(repo, home.path(), {"config", "user.name", "E2E"});
  git_in(repo, home.path(), {"add", "-A"});
  git_in(repo, home.path(), {"commit", "-q", "-m", "start", "--no-gpg-sign"});
  return std::filesystem::canonical(repo);
}

std::filesystem::path executable(const TempDir& dir, const std::string& name,
                                 const std::string& script) {
  const auto path = dir.write(name, "#!/bin/sh\n" + script);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_F(AgentTest, ChildrenNeverSeeTheRelayTokenOrThePairingKey) {
  const auto repo = make_repository(home_, "repo");
  const auto hook_env = home_.path() / "hook-env.txt";
  executable(home_, "repo/.git/hooks/pre-commit", "env > '" + hook_env.string() + "'\n");
  start({.env = {{"CODEX_RELAY_TOKEN", "env-token-for-the-agent-only"},
                 {"CODEX_PAIRING_KEY", "env-key-for-the-agent-only"},
                 {"ZV_TEST_KEPT", "kept"}}});
  connected();

  const auto env = call({{"id", 1}, {"method", "fake/env"}}).at("value").at("result").at("env");
  home_.write("repo/notes.txt", "changed\n");
  ASSERT_EQ(call({{"id", 2}, {"method", "fs/git/stage"}, {"params", {{"path", repo.string()}}}})
                .at("value")
                .value("result", json())
                .value("ok", false),
            true);
  const auto commit = call({{"id", 3},
                            {"method", "fs/git/commit"},
                            {"params", {{"path", repo.string()}, {"message", "hooked"}}}});
  ASSERT_TRUE(commit.at("value").contains("result")) << commit.dump();
  const std::string hook = "\n" + read_file(hook_env);

  const struct {
    std::string child, environment;
  } children[] = {{"app-server", env.dump()}, {"pre-commit hook", hook}};
  for (const auto& c : children) {
    SCOPED_TRACE(c.child);
    EXPECT_EQ(c.environment.find("CODEX_RELAY_TOKEN"), std::string::npos) << c.environment;
    EXPECT_EQ(c.environment.find("CODEX_PAIRING_KEY"), std::string::npos) << c.environment;
    EXPECT_EQ(c.environment.find("for-the-agent-only"), std::string::npos) << c.environment;
    EXPECT_EQ(c.environment.find(kToken), std::string::npos) << c.environment;
    EXPECT_NE(c.environment.find("ZV_TEST_KEPT"), std::string::npos) << c.environment;
  }
}

TEST_F(AgentTest, SecretArgumentsAreHiddenFromOtherLocalUsers) {
  start({.extra_args = {"--opencode-password", "opencode-secret-pw"}});
  const auto report = connected();
  EXPECT_EQ(report.at("query").at("token"), kToken)
      << "the agent still uses the token it was given";
  const std::string cmdline = read_file("/proc/" + std::to_string(zv_->pid()) + "/cmdline");
  for (const std::string& secret : {kToken, kPairingKey, std::string("opencode-secret-pw")}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  }
  for (const std::string& kept : {std::string("--token"), std::string("--pairing-key"), kAgentId}) {
    EXPECT_NE(cmdline.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(call({{"id", 1}, {"method", "thread/list"}}).at("value").at("id"), 1)
      << "the pairing key still opens and seals the envelopes";
}

}  // namespace
}  // namespace zorvane::test
