// Permission prompts of the real Claude Code CLI, end to end and offline: the mock model asks
// for a Bash tool use, claude calls the real `zv mcp` (this build's zv), which reaches the
// adapter's bridge; the test answers as the remote user would and checks what the command
// actually did in the workspace.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "provider/claude/bridge/bridge.hpp"
#include "provider/claude/claude.hpp"
#include "runtime/broadcast.hpp"
#include "tests/provider/claude/offline_claude.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::claude {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A Messages API request whose last user message carries a tool result holding `text`.
std::function<bool(const Json&)> tool_result_with(const std::string& text) {
  // The predicate is used with server_.next_request. It matches a Messages request whose last
  // message contains a tool_result block holding `text`.
  return [text](const Json& request) {
    const Json& body = request["body"];
    // These checks come before back(), which needs a non-empty array; a request without messages
    // simply does not match.
    if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return false;
    const Json& last = body["messages"].back();
    if (!last.is_object() || !last.contains("content") || !last["content"].is_array()) return false;
    for (const Json& block : last["content"]) {
      // The match is a substring search over the block's serialized JSON, so the text may sit in
      // any field of the block. Characters that JSON escapes would have to appear in their escaped
      // form.
      if (block.is_object() && block.value("type", "") == "tool_result" &&
          block.dump().find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
}

/// The full command line of process `pid`, its arguments separated by spaces.
std::string command_line(int pid) {
  // If the process has gone, the file reads empty and the result is "".
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // /proc separates arguments with NUL and ends with one, so `zv mcp` reads back as "<path> mcp ",
  // trailing space included. The comparison in the killed-server test depends on that space.
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

class RealClaudeApprovals : public testing::Test {
 protected:
  void SetUp() override {
    // The CLI comes from scripts/setup; without it every test here fails at once.
    ASSERT_TRUE(fs::exists(kClaudeCli)) << kClaudeCli << " is missing: run scripts/setup";
    ASSERT_GT(server_.port(), 0);
    // The environment must be set before any claude run starts, because each run inherits it.
    run_claude_offline(server_, home_.path());
    // The change of directory is undone in TearDown. While it lasts, relative files that commands
    // create land where made() looks.
    in_workspace_.emplace(workspace_.path());
    ClaudeSettings settings;
    settings.bin = kClaudeCli;
    settings.mcp_command = ZV_BINARY;
    auto client = pool_.run(create_client(pool_.executor(), settings));
    ASSERT_TRUE(client.ok()) << client.error().report();
    client_ = *client;
    // One receiver serves the whole test, so each case's events are consumed in turn, up to that
    // case's "turn/completed".
    events_ = client_->subscribe();
  }

  void TearDown() override { in_workspace_.reset(); }

  /// Starts a turn whose model runs `command` with Bash; returns the turn id.
  std::string start(const std::string& thread, const std::string& command) {
    // The "[bash] " prefix makes the mock model ask for a Bash tool use that runs `command`.
    return pool_.run(test::start_turn(*client_, thread, "[bash] " + command));
  }

  /// The turn's approval request; fails the test when none comes.
  Json approval() {
    // The wait allows up to 60 s for a server_request. If none comes, an empty object is returned
    // after the failed expectation.
    auto event = pool_.run(test::next_event(events_, test::kind_is("server_request"), 60s));
    EXPECT_TRUE(event.has_value()) << "no approval request";
    return event.value_or(Json::object());
  }

  std::vector<Json> until_completed() { return pool_.run(test::until_completed(events_, 60s)); }

  bool made(const char* file) const { return fs::exists(workspace_.path() / file); }

  test::MockModelServer server_{"anthropic_server.js"};
  test::TempDir home_;
  test::TempDir workspace_;
  std::optional<test::ScopedCwd> in_workspace_;
  // The client runs on a single pool thread, and the default timeout for runs on the pool is 120
  // s.
  test::AsyncPool pool_{1, 120s};  // one thread, as the agent runs its adapters
  std::shared_ptr<ProviderClient> client_;
  EventReceiver events_;
};

struct AnswerCase {
  const char* name;
  std::string command;
  Json answer;
  // A nullptr value skips the matching check in the test loop; the same holds for the two fields
  // below.
  const char* made;         ///< the file the command that ran made; nullptr when none ran
  const char* not_made;     ///< a file that must not exist afterwards
  const char* tool_result;  ///< a text the model must see in the tool result
};

TEST_F(RealClaudeApprovals, EachRemoteAnswerDecidesWhatTheToolDoes) {
  // The 9000-character comment makes the approval request longer than a single read.
  const std::string long_command = "touch long.txt # " + std::string(9000, 'x');
  const std::vector<AnswerCase> cases = {
      {"allow", "touch allowed.txt", {{"decision", "accept"}}, "allowed.txt", nullptr, nullptr},
      {"for the session",
       "touch session.txt",
       {{"decision", "acceptForSession"}},
       "session.txt",
       nullptr,
       nullptr},
      {"replaced input",
       "touch original.txt",
       {{"decision", "accept"}, {"updatedInput", {{"command", "touch replaced.txt"}}}},
       "replaced.txt",
       "original.txt",
       nullptr},
      {"deny",
       "touch denied.txt",
       {{"decision", "decline"}, {"message", "not this one"}},
       nullptr,
       "denied.txt",
       "not this one"},
      {"null answer", "touch null.txt", nullptr, nullptr, "null.txt", "Denied by user"},
      {"error answer",
       "touch error.txt",
       {{"error", {{"code", -32000}, {"message", "remote failure"}}}},
       nullptr,
       "error.txt",
       "Denied by user"},
      {"request longer than a read",
       long_command,
       {{"decision", "accept"}},
       "long.txt",
       nullptr,
       nullptr},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own thread, named after the case, so every case starts a session of its
    // own.
    const std::string thread = std::string("thread ") + c.name;
    const std::string turn = start(thread, c.command);
    const Json request = approval();
    const Json& params = request["payload"]["params"];
    EXPECT_EQ(request["payload"]["method"], "claude/approval");
    EXPECT_EQ(params["threadId"], thread);
    EXPECT_EQ(params["turnId"], turn);
    EXPECT_EQ(params["toolName"], "permission_prompt");
    EXPECT_EQ(params["arguments"]["tool_name"], "Bash");
    EXPECT_EQ(params["arguments"]["input"]["command"], c.command);
    // The answer goes back under the request's own id. A null answer and an error answer are both
    // expected to reach the model as "Denied by user".
    ASSERT_TRUE(pool_.run(client_->respond(request["payload"]["id"], c.answer)).ok());
    const std::vector<Json> seen = until_completed();
    // A denied tool still ends the turn normally; claude reports the refusal to the model as a
    // tool result.
    EXPECT_EQ(test::completed_status(seen), "exit status: 0");
    if (c.made) {
      EXPECT_TRUE(made(c.made)) << c.made;
    }
    if (c.not_made) {
      EXPECT_FALSE(made(c.not_made)) << c.not_made;
    }
    if (c.tool_result) {
      // The check waits up to 10 s for the model request that carries the expected refusal text.
      EXPECT_TRUE(server_.next_request(tool_result_with(c.tool_result), 10s).has_value());
    }
  }
}

TEST_F(RealClaudeApprovals, AKilledPermissionServerDeniesAndReportsItsWaitingApproval) {
  const std::string turn = start("killed", "touch killed.txt");
  const Json request = approval();
  std::vector<int> servers;
  // The turn's `zv mcp` is looked for among the process groups of this test's children. The mock
  // model server is skipped.
  for (int pid : test::own_children()) {
    if (pid == server_.pid()) continue;
    for (int member : test::processes_in_group(pid)) {
      if (command_line(member) == std::string(ZV_BINARY) + " mcp ") servers.push_back(member);
    }
  }
  // Exactly one permission server must be running: the one for this turn.
  ASSERT_EQ(servers.size(), 1u) << "the turn's zv mcp";
  // SIGKILL gives the server no chance to answer or close cleanly.
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  // The adapter must report the lost bridge as a claude/error notification, tagged with the thread
  // and the turn.
  const auto error = pool_.run(test::next_event(events_, test::notification_is("claude/error")));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["payload"]["params"], (Json{{"message", "permission bridge disconnected"},
                                                 {"threadId", "killed"},
                                                 {"turnId", turn}}));
  // The answer comes too late to allow anything.
  ASSERT_TRUE(pool_.run(client_->respond(request["payload"]["id"], {{"decision", "accept"}})).ok());
  // Even with its permission server gone, claude finishes the turn with exit status 0.
  EXPECT_EQ(test::completed_status(until_completed()), "exit status: 0");
  EXPECT_FALSE(made("killed.txt"));
}

TEST_F(RealClaudeApprovals, AWrongTokenIsRefusedAndClaudeIsToldSoWithoutWaiting) {
  // A broadcast of its own, with capacity 16, collects whatever this bridge emits, apart from any
  // client.
  EventSender sender = runtime::make_broadcast<Event>(16);
  EventReceiver events = sender.subscribe();
  auto bridge = ClaudeMcpBridge::start(pool_.executor(), ZV_BINARY, sender);
  ASSERT_TRUE(bridge.ok()) << bridge.error().report();
  auto listening = (*bridge)->listen();
  ASSERT_TRUE(listening.ok()) << listening.error().report();
  // The config is built for thread "t" and turn "u". Its token is then replaced below.
  Json config = (*bridge)->build_mcp_config("t", "u");
  std::string token = (*bridge)->token();
  // Flipping only the last character guarantees a differing token: '0' becomes '1', and anything
  // else becomes '0'.
  token.back() = token.back() == '0' ? '1' : '0';
  config["mcpServers"]["zv"]["env"]["ZV_MCP_TOKEN"] = token;
  const fs::path file = home_.write("mcp.json", config.dump());
  test::Command command;
  // Claude is run directly with the options the adapter also passes. "--" ends the options, so the
  // prompt is taken as text.
  command.argv = {kClaudeCli,
                  "--print",
                  "--output-format",
                  "stream-json",
                  "--verbose",
                  "--mcp-config",
                  file.string(),
                  "--permission-prompt-tool",
                  ClaudeMcpBridge::permission_tool(),
                  "--",
                  "[bash] touch refused.txt"};
  command.cwd = workspace_.path();
  command.timeout = 60s;
  const test::Outcome outcome = test::run(command);
  (*bridge)->stop();
  // A refused permission does not fail the claude run itself.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_FALSE(made("refused.txt"));
  EXPECT_TRUE(
      server_.next_request(tool_result_with("permission bridge disconnected"), 10s).has_value());
  // The refused connection must not reach the user: no server_request arrives within 100 ms.
  EXPECT_FALSE(pool_.run(test::next_event(events, test::kind_is("server_request"), 100ms)));
}

}  // namespace
}  // namespace zorvane::provider::claude
