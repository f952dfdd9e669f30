// The real zv against stalled or hostile peers, hostile repository configuration and prying
// local users: it keeps serving and leaks no secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

/// Runs git in `repo` with HOME = `home`; fails the test when git fails.
void git_in(const std::filesystem::path& repo, const std::filesystem::path& home,
            std::vector<std::string> args) {
  // Runs git -C repo with the given arguments. HOME points at the given directory, so git reads
  // that directory's .gitconfig as the user's configuration, which the filter tests depend on.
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
  // The file is written before init so that add -A and the first commit have something to record.
  home.write(name + "/notes.txt", "first line\n");
  git_in(repo, home.path(), {"init", "-q"});
  // The identity is set in the repository so commit does not depend on a user configuration, and
  // --no-gpg-sign keeps any signing setting out of the way.
  git_in(repo, home.path(), {"config", "user.email", "e2e@example.invalid"});
  git_in(repo, home.path(), {"config", "user.name", "E2E"});
  git_in(repo, home.path(), {"add", "-A"});
  git_in(repo, home.path(), {"commit", "-q", "-m", "start", "--no-gpg-sign"});
  // canonical resolves symlinks and relative parts, so callers get the repository's real absolute
  // location.
  return std::filesystem::canonical(repo);
}

std::filesystem::path executable(const TempDir& dir, const std::string& name,
                                 const std::string& script) {
  // Prefixes a shebang, and the 0755 mode lets git run the file as a hook or as a configured
  // program.
  const auto path = dir.write(name, "#!/bin/sh\n" + script);
  ::chmod(path.c_str(), 0755);
  return path;
}

/// A program that appends its first argument to `record` and passes its input through, as a
/// filter must.
std::filesystem::path recording_program(const TempDir& dir, const std::filesystem::path& record) {
  // Appends $1 to the record and then runs cat, so when used as a clean or smudge filter the
  // content passes unchanged. Each line of the record names what ran; for example, "rec clean"
  // records "clean".
  return executable(dir, "bin/record", "echo \"$1\" >> '" + record.string() + "'\ncat\n");
}

// Counts the entries of /proc/<pid>/fd. If the directory can't be opened the loop never runs and 0
// is returned; an error while iterating stops the count where it is.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(AgentTest, ConsoleThatIsNotReadHoldsUpNeitherRequestsNorTheKeepAlive) {
  // Pings every 2 s: the relay, busy with the flood below, may take a moment to answer them.
  start({.env = {{"ZORVANE_RELAY_KEEPALIVE_MS", "2000"}}, .hold_stderr = true});
  const auto first = connected().at("conn");
  // About 3 MB of transcript and 400 KB of app-server diagnostics against a pipe of 64 KB.
  const json user_message = {{"item", {{"type", "userMessage"}, {"text", std::string(8000, 'u')}}}};
  // Each of the 400 user messages turns into a printed user line, which is what fills the held
  // pipe.
  const auto flooded =
      call({{"id", 1},
            {"method", "fake/flood"},
            {"params", {{"count", 400}, {"method", "item/started"}, {"template", user_message}}}});
  EXPECT_EQ(flooded.at("value").at("result"), (json{{"count", 400}}));
  json lines = json::array();
  for (int i = 0; i < 2000; ++i) lines.push_back("app-server says " + std::string(200, 'e'));
  call({{"id", 3}, {"method", "fake/stderr"}, {"params", {{"lines", lines}}}});
  // An item/started event still reaches the console while standard error is blocked.
  event_with_method("item/started");

  const std::string file = (home_.path() / "read-me.txt").string();
  home_.write("read-me.txt", "still served\n");
  // Ordinary requests are still answered while the agent cannot write to standard error.
  const auto read = call({{"id", 4}, {"method", "fs/read"}, {"params", {{"path", file}}}});
  EXPECT_EQ(read.at("value").at("result").at("content"), "still served\n") << read.dump();
  const auto listed = call({{"id", 5}, {"method", "thread/list"}});
  EXPECT_EQ(listed.at("value").at("result").at("echo").at("method"), "thread/list");

  // The keep-alive still notices a relay that stopped answering, and the agent reconnects.
  relay_.command({{"cmd", "stall"}, {"conn", first}});
  // Waits up to 20 s for a new connection report; a different conn shows that the agent
  // reconnected after the stall.
  const auto next = connected(20s);
  ASSERT_TRUE(next.contains("conn"));
  EXPECT_NE(next.at("conn"), first);
  EXPECT_EQ(call({{"id", 6}, {"method", "thread/list"}}).at("value").at("id"), 6);

  // Once standard error is read again, the lines that did not fit are counted there.
  zv_->release_stderr();
  // The dropped-output notice is expected only once standard error is read again.
  EXPECT_TRUE(stderr_has(" of console output dropped: the output did not keep up\n", 20s))
      << zv_->err().substr(0, 2000);
  EXPECT_TRUE(stderr_has("connected to relay\n"));
}

TEST_F(AgentTest, TranscriptIsCutToItsHeadAndCarriesNoTerminalControls) {
  start();
  connected();
  json messages = json::array();
  // A completed agent message made of escape sequences. In the expected line, each ESC and BEL and
  // the final two-byte character become the marker, and the readable parts stay.
  messages.push_back(
      {{"method", "item/completed"},
       {"params",
        {{"threadId", "t-1"},
         {"turnId", "u-1"},
         {"item",
          {{"id", "i0"},
           {"type", "agentMessage"},
           {"text", "\x1b]52;c;ZXZpbA==\x07\x1b]0;title\x07\x1b[2Jclean\xC2\x9B"}}}}}});
  emit(1, messages);
  // 1 MB of deltas for one item, in pieces of 100 KB.
  const std::string piece(100 * 1000, 'd');
  for (int i = 0; i < 10; ++i) {
    // Ten deltas of 100,000 bytes, 1,000,000 bytes in all, for item i1 of the same thread and
    // turn.
    emit(10 + i,
         json::array(
             {{{"method", "item/agentMessage/delta"},
               {"params",
                {{"threadId", "t-1"}, {"turnId", "u-1"}, {"itemId", "i1"}, {"delta", piece}}}}}));
  }
  // A turn end that matches the thread and turn flushes unfinished i1, the way the printer tests
  // show.
  emit(30, json::array({{{"method", "turn/completed"},
                         {"params", {{"threadId", "t-1"}, {"turn", {{"id", "u-1"}}}}}}}));
  // The cut line is the last to be written, so waiting for it means the whole transcript is in
  // stderr.
  ASSERT_TRUE(stderr_has(" bytes cut]\n")) << zv_->err().substr(0, 2000);
  const auto err = zv_->err();
  // No ESC byte may appear anywhere in standard error.
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_NE(err.find("assistant> " + fffd + "]52;c;ZXZpbA==" + fffd + fffd + "]0;title" + fffd +
                     fffd + "[2Jclean" + fffd + "\n"),
            std::string::npos)
      << err.substr(0, 2000);
  // The head kept is 65,536 bytes, so 1,000,000 - 65,536 = 934,464 bytes are reported cut.
  const std::size_t kept = 64 * 1024;
  EXPECT_NE(err.find("assistant> " + std::string(kept, 'd') + " [... " +
                     std::to_string(10 * piece.size() - kept) + " bytes cut]\n"),
            std::string::npos);
}

// The relay's notification endpoint is scripted to answer only after 500 ms, so approvals arrive
// faster than they can be posted.
class SlowNotificationsTest : public AgentTest {
 protected:
  SlowNotificationsTest() : AgentTest(options()) {}

  static FakeRelayOptions options() {
    FakeRelayOptions o;
    o.script["/api/notifications/emit"] =
        json::array({{{"delayMs", 500}, {"json", {{"ok", true}}}}});
    return o;
  }
};

TEST_F(SlowNotificationsTest, ManyApprovalsUseOneConnectionAndLeaveDescriptorsForRequests) {
  // Open files are capped at 1024, so opening a connection per approval would run out of
  // descriptors long before 5000.
  start({.max_open_files = 1024});
  connected();
  // Baseline descriptor count, taken before the flood.
  const std::size_t before = open_descriptors(zv_->pid());
  const auto flooded = call({{"id", 1},
                             {"method", "fake/flood"},
                             {"params",
                              {{"count", 5000},
                               {"method", "item/commandExecution/requestApproval"},
                               {"requests", true}}}});
  EXPECT_EQ(flooded.at("value").at("result"), (json{{"count", 5000}}));
  std::size_t most = 0;
  const std::string file = (home_.path() / "read-me.txt").string();
  home_.write("read-me.txt", "served\n");
  // Over about 2 s, it samples the peak descriptor count and checks that fs/read is still served
  // during the flood.
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, open_descriptors(zv_->pid()));
    const auto read = call({{"id", 10 + i}, {"method", "fs/read"}, {"params", {{"path", file}}}});
    ASSERT_EQ(read.at("value").value("result", json()).value("content", ""), "served\n")
        << read.dump();
    std::this_thread::sleep_for(100ms);
  }
  // At most 8 descriptors above the baseline are allowed at any sample.
  EXPECT_LE(most, before + 8) << "descriptors before the flood: " << before;

  // The newest approval is kept while older ones give way, and every notification went over
  // the same connection.
  json posted;
  // Waits up to 40 s until the last approval, thread-4999, has been posted.
  ASSERT_TRUE(wait_until(
      [&] {
        posted = relay_.requests_to("/api/notifications/emit");
        return std::any_of(posted.begin(), posted.end(), [](const json& r) {
          return r.at("json").value("threadId", "") == "thread-4999";
        });
      },
      40s))
      << posted.size() << " notifications";
  // A single remote port means every post went over one connection.
  std::set<int> ports;
  for (const auto& r : posted) ports.insert(r.at("remotePort").get<int>());
  EXPECT_EQ(ports.size(), 1u) << posted.size() << " notifications";
  // Fewer than 100 posts for 5000 approvals: older ones gave way while a slow post was in flight.
  EXPECT_LT(posted.size(), 100u);
}

TEST_F(AgentTest, ChildrenNeverSeeTheRelayTokenOrThePairingKey) {
  const auto repo = make_repository(home_, "repo");
  const auto hook_env = home_.path() / "hook-env.txt";
  // The pre-commit hook writes its whole environment to a file, so the test can inspect what a
  // child of git was given.
  executable(home_, "repo/.git/hooks/pre-commit", "env > '" + hook_env.string() + "'\n");
  // The two secret variables must reach no child; ZV_TEST_KEPT checks that ordinary variables
  // still pass through.
  start({.env = {{"CODEX_RELAY_TOKEN", "env-token-for-the-agent-only"},
                 {"CODEX_PAIRING_KEY", "env-key-for-the-agent-only"},
                 {"ZV_TEST_KEPT", "kept"}}});
  connected();

  // The app-server child's environment, as the fake reports it.
  const auto env = call({{"id", 1}, {"method", "fake/env"}}).at("value").at("result").at("env");
  home_.write("repo/notes.txt", "changed\n");
  // Staging a change is needed so the commit below has something to commit and runs the hook.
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
    // The token the harness gives the agent must not leak either.
    EXPECT_EQ(c.environment.find(kToken), std::string::npos) << c.environment;
    // Without this check, an empty environment would pass every check above.
    EXPECT_NE(c.environment.find("ZV_TEST_KEPT"), std::string::npos) << c.environment;
  }
}

TEST_F(AgentTest, SecretArgumentsAreHiddenFromOtherLocalUsers) {
  start({.extra_args = {"--opencode-password", "opencode-secret-pw"}});
  const auto report = connected();
  EXPECT_EQ(report.at("query").at("token"), kToken)
      << "the agent still uses the token it was given";
  // Other local users can read /proc/<pid>/cmdline. The secret values must be gone from it, while
  // the flag names and the agent id stay.
  const std::string cmdline = read_file("/proc/" + std::to_string(zv_->pid()) + "/cmdline");
  for (const std::string& secret : {kToken, kPairingKey, std::string("opencode-secret-pw")}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  }
  for (const std::string& kept : {std::string("--token"), std::string("--pairing-key"), kAgentId}) {
    EXPECT_NE(cmdline.find(kept), std::string::npos) << kept;
  }
  // A request still round-trips after the secrets were hidden.
  EXPECT_EQ(call({{"id", 1}, {"method", "thread/list"}}).at("value").at("id"), 1)
      << "the pairing key still opens and seals the envelopes";
}

TEST_F(AgentTest, ReadOnlyGitRequestsRunNoProgramTheRepositoryConfigures) {
  const auto record = home_.path() / "ran.txt";
  const auto recorder = recording_program(home_, record);
  const auto repo = make_repository(home_, "repo");
  const std::string rec = recorder.string();
  // Maps each file to a filter or diff driver. h.txt's driver name contains '=', i.txt's is
  // defined only in an included file, u.txt's is in the user configuration, and same.txt has none.
  home_.write("repo/.gitattributes",
              "f.txt filter=evil diff=tc\ng.bin diff=cmd\nh.txt filter=a=b\ni.txt filter=inc\n"
              "p.txt filter=proc\nu.txt filter=user\n");
  for (const std::string name : {"f.txt", "g.bin", "h.txt", "i.txt", "p.txt", "u.txt", "same.txt"})
    home_.write("repo/" + name, name + "\n");
  git_in(repo, home_.path(), {"add", "-A"});
  git_in(repo, home_.path(), {"commit", "-q", "-m", "files", "--no-gpg-sign"});
  // Every repository setting that names a program points at the recorder, each with its own label,
  // so any run shows in the record.
  const std::pair<std::string, std::string> settings[] = {
      {"core.fsmonitor", rec + " fsmonitor"},
      {"diff.external", rec + " diff.external"},
      {"diff.tc.textconv", rec + " textconv"},
      {"diff.cmd.command", rec + " diff-command"},
      {"filter.evil.clean", rec + " clean"},
      {"filter.evil.smudge", rec + " smudge"},
      {"filter.a=b.clean", rec + " clean-a=b"},
      {"filter.proc.process", rec + " process"},
      {"include.path", (home_.path() / "included.cfg").string()},
  };
  for (const auto& [key, value] : settings) git_in(repo, home_.path(), {"config", key, value});
  // This file is reached only through the repository's include.path.
  home_.write("included.cfg", "[filter \"inc\"]\n\tclean = " + rec + " clean-included\n");
  // The user's own configuration is not the repository's: its filter stays.
  home_.write(".gitconfig", "[filter \"user\"]\n\tclean = " + rec + " user-clean\n");
  // Hooks that an index update or a commit would run.
  executable(home_, "repo/.git/hooks/post-index-change", "'" + rec + "' post-index-change\n");
  executable(home_, "repo/.git/hooks/pre-commit", "'" + rec + "' pre-commit\n");
  // Changing the files after the commit makes every diff and status request non-empty.
  for (const std::string name : {"f.txt", "g.bin", "h.txt", "i.txt", "p.txt", "u.txt"})
    home_.write("repo/" + name, name + "\nchanged\n");
  // Starts from an empty record, so only runs caused by the agent's requests are seen.
  std::filesystem::remove(record);
  start();
  connected();

  const struct {
    std::string method;
    std::string path;
  } requests[] = {
      {"fs/diff", "f.txt"},    {"fs/diff", "g.bin"}, {"fs/diff", "h.txt"},
      {"fs/diff", "same.txt"}, {"fs/diff", "i.txt"}, {"fs/git/changed", ""},
      {"fs/git/diffstat", ""}, {"fs/git/stage", ""},
  };
  std::uint64_t id = 0;
  // For each request, the answer must carry a result and the record must list nothing but the
  // user's filter. The record is then cleared, so any run is tied to the request that caused it.
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path);
    const auto answer = call(
        {{"id", ++id}, {"method", r.method}, {"params", {{"path", (repo / r.path).string()}}}});
    EXPECT_TRUE(answer.at("value").contains("result")) << answer.dump();
    auto ran = read_lines(record);
    // The user's own filter may run; the next test requires it when staging.
    std::erase(ran, "user-clean");
    EXPECT_EQ(ran, std::vector<std::string>{});
    std::filesystem::remove(record);
    // Even without the repository's filter, the diff of f.txt must still show the change.
    if (r.method == "fs/diff" && r.path == "f.txt") {
      EXPECT_NE(answer.at("value").at("result").at("diff").get<std::string>().find("+changed\n"),
                std::string::npos)
          << answer.dump();
    }
  }
  // After the fs/git/stage request, all six changed files are listed, and same.txt is not.
  const auto staged =
      call({{"id", ++id}, {"method", "fs/git/changed"}, {"params", {{"path", repo.string()}}}});
  std::vector<std::string> changed;
  for (const auto& e : staged.at("value").at("result").at("entries"))
    changed.push_back(e.at("rel"));
  EXPECT_EQ(changed.size(), 6u) << staged.dump();
  // A commit is expected to run the repository's hooks, unlike the read-only requests.
  const auto commit = call({{"id", ++id},
                            {"method", "fs/git/commit"},
                            {"params", {{"path", repo.string()}, {"message", "with hooks"}}}});
  EXPECT_TRUE(commit.at("value").contains("result")) << commit.dump();
  const auto ran = read_lines(record);
  EXPECT_NE(std::find(ran.begin(), ran.end(), "pre-commit"), ran.end())
      << "a commit runs its hooks";
}

// The user's filter comes from HOME's .gitconfig, so staging must still run it and record
// user-clean.
TEST_F(AgentTest, TheUsersOwnFilterStillRunsWhenStaging) {
  const auto record = home_.path() / "ran.txt";
  const auto recorder = recording_program(home_, record);
  const auto repo = make_repository(home_, "repo");
  home_.write("repo/.gitattributes", "u.txt filter=user\n");
  home_.write(".gitconfig", "[filter \"user\"]\n\tclean = " + recorder.string() + " user-clean\n");
  home_.write("repo/u.txt", "mine\n");
  start();
  connected();
  const auto stage =
      call({{"id", 1}, {"method", "fs/git/stage"}, {"params", {{"path", repo.string()}}}});
  EXPECT_TRUE(stage.at("value").contains("result")) << stage.dump();
  const auto ran = read_lines(record);
  EXPECT_NE(std::find(ran.begin(), ran.end(), "user-clean"), ran.end());
}

}  // namespace
}  // namespace zorvane::test
