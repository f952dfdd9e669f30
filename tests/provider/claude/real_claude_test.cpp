// Drives the real Claude Code CLI (installed from the lock file in tests/peers by
// scripts/setup) through the Claude adapter, offline: its model API is our mock on a
// loopback port, its home a temporary directory, and its non-essential traffic is off.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/claude/claude.hpp"
#include "tests/provider/claude/offline_claude.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::claude {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::notification_is;

// The text the mock model server answers with, given to it as MODEL_SERVER_TEXT; the session test
// compares each turn's result line with it, and the items test looks for it as the last item of
// the second turn.
const std::string kReply = "Hello from the mock model.";

/// Every text of the last user message of a Messages API request.
std::string last_user_text(const Json& request) {
  // Yields "" when the request has no object body or no messages. A string content is taken whole;
  // an array content joins the "text" of every block that has one. Example: messages [user "a",
  // assistant "x", user [{text "b"}, {text "c"}]] give "bc".
  const Json& body = request["body"];
  if (!body.is_object() || !body.contains("messages")) return "";
  std::string text;
  for (const Json& message : body["messages"]) {
    if (message.value("role", "") != "user") continue;
    // Cleared at each user message, so only the last user message's text is left when the loop
    // ends.
    text.clear();
    if (message["content"].is_string()) text = message["content"];
    if (!message["content"].is_array()) continue;
    for (const Json& block : message["content"]) {
      if (block.is_object() && block["text"].is_string()) text += block["text"].get<std::string>();
    }
  }
  return text;
}

/// A Messages API request whose last user message holds `text`.
std::function<bool(const Json&)> message_with(const std::string& text) {
  // The text is captured by value because the predicate is used after this call returns. A request
  // matches when its URL starts with /v1/messages and its last user text contains `text` anywhere.
  return [text](const Json& request) {
    return request.value("url", "").starts_with("/v1/messages") &&
           last_user_text(request).find(text) != std::string::npos;
  };
}

/// The command line of process `pid`, its arguments joined by spaces.
std::string command_line(int pid) {
  std::string text = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // /proc/<pid>/cmdline ends each argument with a NUL byte. Turning them into spaces lets find()
  // search the whole command line, and leaves a trailing space.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Each test gets its own mock server, temporary home and workspace, and runs with the workspace as
// its working directory.
class RealClaude : public testing::Test {
 protected:
  void SetUp() override {
    // Stops the test early with a setup hint, instead of letting every client fail to spawn.
    ASSERT_TRUE(std::filesystem::exists(kClaudeCli))
        << kClaudeCli << " is missing: run scripts/setup";
    ASSERT_GT(server_.port(), 0);
    run_claude_offline(server_, home_.path());
    // The items test expects a command's cwd to equal this workspace, so the ScopedCwd must be in
    // place before any turn starts.
    in_workspace_.emplace(workspace_.path());
  }

  void TearDown() override { in_workspace_.reset(); }

  // Sets bin and mcp_command, overwriting whatever the caller gave. create_client runs to
  // completion on the pool. A failure is recorded with its full report and yields nullptr, so each
  // test follows this with ASSERT_TRUE(client).
  std::shared_ptr<ProviderClient> make(ClaudeSettings settings = {}) {
    settings.bin = kClaudeCli;
    settings.mcp_command = ZV_BINARY;
    auto client = pool_.run(create_client(pool_.executor(), std::move(settings)));
    if (!client.ok()) ADD_FAILURE() << client.error().report();
    return client.ok() ? *client : nullptr;
  }

  // Returns the turn id that test::start_turn gives back; the items test builds its expected item
  // ids from it.
  std::string start(ProviderClient& client, const std::string& thread, const std::string& text) {
    return pool_.run(test::start_turn(client, thread, text));
  }

  std::vector<Json> until_completed(EventReceiver& events) {
    // Each turn gets 90s to complete, inside the pool's own 180s.
    return pool_.run(test::until_completed(events, 90s));
  }

  /// The stdout lines of claude that parsed as JSON objects.
  static std::vector<Json> json_lines(const std::vector<Json>& seen) {
    std::vector<Json> out;
    for (const Json& e : seen) {
      // Only "claude/stream" notifications carry claude's output. Of those, only stdout lines
      // whose "json" field is an object are kept; lines that were not JSON are skipped.
      if (!notification_is("claude/stream")(e)) continue;
      const Json& params = e["payload"]["params"];
      if (params["stream"] == "stdout" && params.contains("json") && params["json"].is_object()) {
        out.push_back(params["json"]);
      }
    }
    return out;
  }

  static std::string stderr_text(const std::vector<Json>& seen) {
    std::string text;
    for (const Json& e : seen) {
      // Joins every stderr line, one per row. The tests only use it in failure messages.
      if (notification_is("claude/stream")(e) && e["payload"]["params"]["stream"] == "stderr") {
        text += e["payload"]["params"].value("raw", "") + "\n";
      }
    }
    return text;
  }

  test::MockModelServer server_{"anthropic_server.js", {{"MODEL_SERVER_TEXT", kReply}}};
  test::TempDir home_;
  test::TempDir workspace_;
  std::optional<test::ScopedCwd> in_workspace_;
  test::AsyncPool pool_{1, 180s};  // one thread, as the agent runs its adapters
};

// The session id is read from thread/read before any turn runs. Both turns must exit with status
// 0, and every stdout line that names a session must name that same one. Each turn's result must
// be kReply, and the mock must have received the turn's prompt.
TEST_F(RealClaude, TwoTurnsOfAThreadContinueOneSession) {
  const auto client = make();
  ASSERT_TRUE(client);
  EventReceiver events = client->subscribe();
  const std::string session =
      (*pool_.run(client->call("thread/read", {{"threadId", "t"}})))["sessionId"];
  for (const char* text : {"first question", "second question"}) {
    start(*client, "t", text);
    const std::vector<Json> seen = until_completed(events);
    EXPECT_EQ(test::completed_status(seen), "exit status: 0") << text << "\n" << stderr_text(seen);
    std::vector<std::string> sessions;
    std::string result;
    for (const Json& line : json_lines(seen)) {
      if (line.contains("session_id")) sessions.push_back(line["session_id"]);
      if (line.value("type", "") == "result") result = line.value("result", "");
    }
    EXPECT_FALSE(sessions.empty()) << text;
    for (const std::string& s : sessions) EXPECT_EQ(s, session) << text;
    EXPECT_EQ(result, kReply) << text;
    EXPECT_TRUE(server_.next_request(message_with(text)).has_value()) << text;
  }
}

TEST_F(RealClaude, AShellCommandBecomesItemsThatTheThreadKeepsAndTheNextTurnContinues) {
  ClaudeSettings settings;
  // Allows the Bash tool through claude's settings JSON, so the command runs without a permission
  // prompt.
  settings.settings = R"({"permissions":{"allow":["Bash"]}})";
  const auto client = make(settings);
  ASSERT_TRUE(client);
  EventReceiver events = client->subscribe();
  const std::string prompt = "[bash] echo from-the-tool";
  const std::string turn = start(*client, "items", prompt);
  const std::vector<Json> seen = until_completed(events);
  EXPECT_EQ(test::completed_turn(seen),
            Json({{"id", turn}, {"status", "completed"}, {"error", nullptr}}))
      << stderr_text(seen);
  const std::vector<Json> items = test::completed_items(seen);
  // The three items are the user message, the command execution and the agent's closing message.
  ASSERT_EQ(items.size(), 3u) << Json(items).dump();
  EXPECT_EQ(items[0], Json({{"type", "userMessage"},
                            {"id", turn + "-user"},
                            {"content", {{{"type", "text"}, {"text", prompt}}}}}));
  EXPECT_EQ(items[1]["type"], "commandExecution");
  EXPECT_EQ(items[1]["command"], "echo from-the-tool");
  EXPECT_EQ(items[1]["aggregatedOutput"], "from-the-tool");
  EXPECT_EQ(items[1]["exitCode"], 0);
  EXPECT_EQ(items[1]["status"], "completed");
  // The path is canonicalised because the reported cwd has its symlinks resolved, and the
  // temporary workspace's path may contain symlinks.
  EXPECT_EQ(items[1]["cwd"], std::filesystem::canonical(workspace_.path()).string());
  // The id is copied from the item itself, so only the type and the text are really checked.
  EXPECT_EQ(items[2], Json({{"type", "agentMessage"},
                            {"id", items[2]["id"]},
                            {"text", "Tool finished: from-the-tool"}}));

  const Json read = *pool_.run(client->call("thread/read", {{"threadId", "items"}}));
  ASSERT_EQ(read["turns"].size(), 1u) << read.dump();
  // thread/read must keep exactly the items that the turn's completion reported.
  EXPECT_EQ(read["turns"][0],
            Json({{"id", turn}, {"status", "completed"}, {"error", nullptr}, {"items", items}}));
  EXPECT_EQ(read["memory"], true);

  start(*client, "items", "second question");
  const std::vector<Json> next = until_completed(events);
  EXPECT_EQ(test::completed_turn(next)["status"], "completed") << stderr_text(next);
  const auto request = server_.next_request(message_with("second question"));
  ASSERT_TRUE(request.has_value());
  // The model's second request still carries the first turn's tool result, which shows that the
  // second turn continued the same conversation.
  EXPECT_NE((*request)["body"]["messages"].dump().find("Tool finished: from-the-tool"),
            std::string::npos)
      << "the model sees the first exchange";
  const Json again = *pool_.run(client->call("thread/read", {{"threadId", "items"}}));
  ASSERT_EQ(again["turns"].size(), 2u);
  EXPECT_EQ(again["turns"][1]["items"].back()["text"], kReply);
  const Json listed = *pool_.run(client->call("thread/list", Json::object()));
  // The thread's title is its first prompt. Threads other than "items" are ignored.
  for (const Json& thread : listed["threads"]) {
    if (thread["threadId"] == "items") {
      EXPECT_EQ(thread["title"], prompt);
    }
  }
}

TEST_F(RealClaude, AnInterruptDuringASlowAnswerEndsEveryProcessOfTheTurn) {
  const auto client = make();
  ASSERT_TRUE(client);
  EventReceiver events = client->subscribe();
  start(*client, "slow", "[slow] take your time");
  // Waiting for the slow request makes sure claude is running and the turn is in flight before its
  // processes are inspected.
  ASSERT_TRUE(server_.next_request(message_with("[slow]")).has_value());
  std::vector<int> turn_processes;
  for (int pid : test::own_children()) {
    if (pid != server_.pid()) turn_processes.push_back(pid);
  }
  ASSERT_EQ(turn_processes.size(), 1u) << "the claude process of the turn";
  // The single child process of the turn is used as a process group id, so that everything it
  // started can be found and checked after the interrupt.
  const int group = turn_processes[0];
  for (int pid : test::processes_in_group(group)) {
    // No process of the turn may carry the prompt on its command line, where other users could
    // read it through /proc.
    EXPECT_EQ(command_line(pid).find("take your time"), std::string::npos)
        << "the prompt is readable by any user in " << command_line(pid);
  }
  const Result<Json> interrupted =
      pool_.run(client->call("turn/interrupt", {{"threadId", "slow"}}));
  ASSERT_TRUE(interrupted.ok());
  EXPECT_EQ((*interrupted)["ok"], true);
  EXPECT_EQ(test::completed_status(until_completed(events)), "interrupted");
  // After the interrupt, no process may remain in the turn's group.
  EXPECT_EQ(test::processes_in_group(group), std::vector<int>()) << "survivors in the group";
}

TEST_F(RealClaude, PromptsAreTextAndNeverOptions) {
  const auto client = make();
  ASSERT_TRUE(client);
  EventReceiver events = client->subscribe();
  // A prompt that looks like a CLI option must reach the model as message text; ends_with allows
  // claude to put other text before it.
  start(*client, "v", "--version");
  const std::vector<Json> seen = until_completed(events);
  EXPECT_EQ(test::completed_status(seen), "exit status: 0") << stderr_text(seen);
  const auto request = server_.next_request(message_with("--version"));
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(last_user_text(*request).ends_with("--version")) << last_user_text(*request);

  // The length 9 keeps the embedded NUL; built from the literal alone, the string would end at
  // "stop". Such a prompt is refused before any process is spawned.
  start(*client, "nul", std::string("stop\0here", 9));
  const std::vector<Json> refused = until_completed(events);
  EXPECT_EQ(test::completed_status(refused), "spawn error: the prompt holds a NUL byte");
}

TEST_F(RealClaude, ARefusedPermissionModeEndsTheTurnWithClaudesExitStatus) {
  // The refusal only happens under root, so the test is skipped for any other user.
  if (::geteuid() != 0) GTEST_SKIP() << "claude refuses bypassPermissions only to root";
  ClaudeSettings settings;
  settings.permission_mode = "bypassPermissions";
  const auto client = make(settings);
  ASSERT_TRUE(client);
  EventReceiver events = client->subscribe();
  start(*client, "root", "hello");
  const std::vector<Json> seen = until_completed(events);
  EXPECT_EQ(test::completed_status(seen), "exit status: 1");
  EXPECT_NE(stderr_text(seen).find("root"), std::string::npos) << stderr_text(seen);
}

}  // namespace
}  // namespace zorvane::provider::claude
