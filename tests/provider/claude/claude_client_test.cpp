// What the Claude adapter adds to the shared per-turn code: the turns of a thread continue
// one claude session, started with "--session-id" and resumed with "--resume" once claude
// has recorded it. The fake CLI keeps sessions as claude does and refuses both misuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "provider/claude/claude.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/line_socket.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::provider::claude {
namespace {

namespace asio = boost::asio;

// Every test in this file runs this script in place of claude. ZV_SOURCE_DIR must expand to a
// string literal, because the path is joined to it by literal concatenation.
const std::string kFakeCli = ZV_SOURCE_DIR "/tests/fakes/turn_cli/fake_turn_cli.js";

class ClaudeSessions : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh sessions directory, so a session recorded in one test is never
    // resumed in another. The variable is set before create_client, so every CLI run of the test
    // inherits it.
    sessions_env_.emplace("FAKE_CLI_SESSIONS", sessions_.path().string());
    ClaudeSettings settings;
    settings.bin = kFakeCli;
    // create_client runs to completion on the pool. If it fails, the fatal ASSERT in SetUp stops
    // the test body from running, and client_ is left null.
    auto client = pool_.run(create_client(pool_.executor(), settings));
    ASSERT_TRUE(client.ok());
    client_ = *client;
  }
  // Destroying the ScopedEnv here ends the FAKE_CLI_SESSIONS override before the next test's SetUp
  // sets it again.
  void TearDown() override { sessions_env_.reset(); }

  /// Runs one turn to its end; its status and the CLI's arguments (empty without output).
  std::pair<std::string, std::vector<std::string>> turn(const std::string& thread,
                                                        const std::string& text) {
    // The subscription is made before the turn starts, so the events the turn emits right after
    // starting are already received.
    EventReceiver events = client_->subscribe();
    // An empty turn id means the turn never started. The returned pair is then empty: an empty
    // status and no argv.
    if (pool_.run(test::start_turn(*client_, thread, text)).empty()) return {};
    // The wait lasts until "turn/completed", so every output line of the run is in `seen` before
    // argv is looked for.
    const std::vector<Json> seen = pool_.run(test::until_completed(events));
    std::vector<std::string> argv;
    for (const Json& e : seen) {
      const Json& p = e["payload"]["params"];
      // Only output lines that parsed to a JSON object carrying "argv" count, i.e. the CLI's
      // report of its own command line. If several carry it, the last one wins.
      if (p.contains("json") && p["json"].is_object() && p["json"].contains("argv")) {
        argv = p["json"]["argv"].get<std::vector<std::string>>();
      }
    }
    // completed_status reduces the turn's end to text such as "exit status: 0".
    return {test::completed_status(seen), argv};
  }

  std::string session_of(const std::string& thread) {
    // thread/read reports the session the thread will use, even before any turn has run.
    const Result<Json> read = pool_.run(client_->call("thread/read", {{"threadId", thread}}));
    // A failed call or a missing "sessionId" both yield "", which never equals a real session id
    // in the expectations.
    return read.ok() ? read->value("sessionId", "") : "";
  }

  // Members are destroyed in reverse order: client_ first, then the pool, and the sessions
  // directory last.
  test::TempDir sessions_;
  std::optional<test::ScopedEnv> sessions_env_;
  test::AsyncPool pool_;
  std::shared_ptr<ProviderClient> client_;
};

/// The session options of a claude command line.
std::vector<std::string> session_args(const std::vector<std::string>& argv) {
  // The bound i + 1 < size makes argv[i + 1] safe to read, and an empty argv returns {} at once.
  // Only the first match counts: {"claude", "--resume", "abc"} gives {"--resume", "abc"}, and a
  // flag in last place with no value is ignored.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--session-id" || argv[i] == "--resume") return {argv[i], argv[i + 1]};
  }
  return {};
}

// The first turn must create the session under the id that thread/read reported. Turns two and
// three must resume that same id, never create a new one.
TEST_F(ClaudeSessions, LaterTurnsOfAThreadResumeItsSession) {
  const auto first = turn("t", "one");
  const std::string session = session_of("t");
  EXPECT_EQ(first.first, "exit status: 0");
  EXPECT_EQ(session_args(first.second), (std::vector<std::string>{"--session-id", session}));
  for (const char* text : {"two", "three"}) {
    const auto later = turn("t", text);
    EXPECT_EQ(later.first, "exit status: 0") << text;
    EXPECT_EQ(session_args(later.second), (std::vector<std::string>{"--resume", session}));
  }
  // SetUp sets no model in ClaudeSettings, so the command line must not carry the option at all.
  EXPECT_EQ(std::find(first.second.begin(), first.second.end(), "--model"), first.second.end())
      << "no configured model, no --model";

  // A second thread must get a new session created under its own id, distinct from the first
  // thread's.
  const auto other = turn("u", "elsewhere");
  EXPECT_EQ(session_args(other.second),
            (std::vector<std::string>{"--session-id", session_of("u")}));
  EXPECT_NE(session_of("u"), session);
}

TEST_F(ClaudeSessions, ARunThatWroteNothingLeavesTheSessionToStartAgain) {
  // The text "[quiet]" is expected to end the run with exit status 2. The test's name says such a
  // run leaves no recorded session.
  EXPECT_EQ(turn("q", "[quiet]").first, "exit status: 2");
  const auto next = turn("q", "now");
  EXPECT_EQ(next.first, "exit status: 0");
  // Claude has nothing to resume, so the next turn must create the same thread's session again
  // with --session-id rather than --resume.
  EXPECT_EQ(session_args(next.second), (std::vector<std::string>{"--session-id", session_of("q")}));
}

TEST_F(ClaudeSessions, ConcurrentFirstUsesOfAThreadShareOneSession) {
  constexpr int kCallers = 16;
  // test::start launches each call on the pool's executor without waiting. All 16 calls are in
  // flight together on a thread none of them has seen.
  std::vector<test::Pending<Result<Json>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(test::start(
        pool_.executor(),
        client_->call(i % 2 ? "thread/read" : "thread/resume", {{"threadId", "shared"}})));
  }
  std::set<std::string> sessions;
  for (auto& call : calls) {
    // Results are collected in launch order; any failed call stops the test.
    const Result<Json> result = pool_.run(call.get());
    ASSERT_TRUE(result.ok());
    sessions.insert((*result)["sessionId"].get<std::string>());
  }
  // A set holding exactly one id proves that all 16 callers got the same session.
  ASSERT_EQ(sessions.size(), 1u);
  // No run has recorded that session yet, so the first turn must create it with --session-id.
  EXPECT_EQ(session_args(turn("shared", "go").second),
            (std::vector<std::string>{"--session-id", *sessions.begin()}));
}

TEST_F(ClaudeSessions, AnswersToUnknownApprovalsAreIgnored) {
  EventReceiver events = client_->subscribe();
  // Request id 1 was never issued as an approval. Answering it must still succeed.
  EXPECT_TRUE(pool_.run(client_->respond(1, {{"decision", "accept"}})).ok());
  // With an empty filter, the wait must time out after 200 ms with no event at all.
  EXPECT_FALSE(pool_.run(test::next_event(events, {}, std::chrono::milliseconds(200))));
}

TEST_F(ClaudeSessions, EachTurnHandsClaudeAPrivateMcpConfigurationThatEndsWithTheTurn) {
  EventReceiver events = client_->subscribe();
  const std::string turn_id = pool_.run(test::start_turn(*client_, "m", "hello"));
  const std::vector<Json> seen = pool_.run(test::until_completed(events));
  EXPECT_EQ(test::completed_status(seen), "exit status: 0");
  Json init;
  for (const Json& e : seen) {
    const Json& p = e["payload"]["params"];
    // Only the CLI's "init" line is kept; it carries both the argv and the "mcpConfig" the CLI
    // found at that path.
    if (p.contains("json") && p["json"].is_object() && p["json"].value("type", "") == "init") {
      init = p["json"];
    }
  }
  ASSERT_TRUE(init.contains("mcpConfig")) << "no --mcp-config in " << init;
  const auto argv = init["argv"].get<std::vector<std::string>>();
  const auto flag = std::find(argv.begin(), argv.end(), "--mcp-config");
  // flag + 3 < end ensures the three elements read below exist: the config path, then the
  // prompt-tool option and its value.
  ASSERT_TRUE(flag != argv.end() && flag + 3 < argv.end());
  const std::filesystem::path path = *(flag + 1);
  EXPECT_EQ(*(flag + 2), "--permission-prompt-tool");
  EXPECT_EQ(*(flag + 3), "mcp__zv__permission_prompt");
  // The config lives directly in the system temp directory, so it is not left in the workspace.
  EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_TRUE(path.filename().string().starts_with("zv-mcp-")) << path;
  EXPECT_EQ(init["mcpConfig"]["file"], true);
  // 0600 is an octal literal: read and write for the owner only.
  EXPECT_EQ(init["mcpConfig"]["mode"], 0600);
  const Json& server = init["mcpConfig"]["content"]["mcpServers"]["zv"];
  EXPECT_EQ(server["args"], Json::array({"mcp"}));
  // SetUp sets no mcp_command, so the expected server command is the running test executable,
  // resolved through /proc/self/exe.
  EXPECT_EQ(server["command"], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(server["env"]["ZV_THREAD_ID"], "m");
  EXPECT_EQ(server["env"]["ZV_TURN_ID"], turn_id);
  const std::string bridge = server["env"]["ZV_MCP_BRIDGE"];
  ASSERT_TRUE(bridge.starts_with("127.0.0.1:")) << bridge;
  // The token must be 36 characters long.
  EXPECT_EQ(server["env"]["ZV_MCP_TOKEN"].get<std::string>().size(), 36u);
  // The file goes once the turn has ended, just after "turn/completed".
  EXPECT_TRUE(test::wait_until([&path] { return !std::filesystem::exists(path); }))
      << "left behind: " << path;
  const auto port = static_cast<std::uint16_t>(std::stoi(bridge.substr(bridge.find(':') + 1)));
  // The bridge stops listening when the turn ends, so a connection attempt must eventually fail.
  EXPECT_TRUE(test::wait_until([port] { return !test::LineSocket(port).connected(); }))
      << "the permission bridge listens between turns";
}

}  // namespace
}  // namespace zorvane::provider::claude
