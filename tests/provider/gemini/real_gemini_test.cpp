// Drives the real Gemini CLI (installed from the lock file in tests/peers by scripts/setup)
// through the Gemini adapter, offline: its API is our mock on a loopback port, its home a
// temporary directory whose settings choose API-key authentication and turn usage
// statistics off (without that it looks up an outside host on every run).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "provider/gemini/gemini.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::gemini {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::notification_is;

// Built from the ZV_SOURCE_DIR macro, so the binary is found in the source tree whatever the
// working directory is; SetUp stops if it is absent.
const std::string kGemini = ZV_SOURCE_DIR "/tests/peers/node_modules/.bin/gemini";
const std::string kModel = "gemini-2.5-flash";
// The reply the mock server is given to stream; the first test rebuilds it from the deltas.
const std::string kReply = "Hello from the mock model.";

/// The text parts of the last user turn of a generateContent request.
std::vector<std::string> last_user_parts(const Json& request) {
  const Json& body = request["body"];
  if (!body.is_object() || !body.contains("contents")) return {};
  std::vector<std::string> parts;
  // Each user content with an array of parts clears the list, so only the text parts of the last
  // one remain. Non-text parts are skipped, and a body without contents gives an empty list.
  for (const Json& content : body["contents"]) {
    if (content.value("role", "") != "user" || !content["parts"].is_array()) continue;
    parts.clear();
    for (const Json& part : content["parts"]) {
      if (part.is_object() && part["text"].is_string()) parts.push_back(part["text"]);
    }
  }
  return parts;
}

std::string last_user_text(const Json& request) {
  std::string text;
  // Parts are joined with no separator.
  for (const std::string& part : last_user_parts(request)) text += part;
  return text;
}

/// A streamed generation request of the model whose last user turn holds `text`.
std::function<bool(const Json&)> generation_with(const std::string& text) {
  // Matches only the streaming generation URL for kModel, and finds text anywhere in the last user
  // turn, so a marker such as [slow] is enough to pick out a request.
  return [text](const Json& request) {
    return request.value("url", "") ==
               "/v1beta/models/" + kModel + ":streamGenerateContent?alt=sse" &&
           last_user_text(request).find(text) != std::string::npos;
  };
}

/// The command line of process `pid`, its arguments joined by spaces.
std::string command_line(int pid) {
  std::string text = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // /proc cmdline separates arguments with NUL bytes, and each one is turned into a space.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

class RealGemini : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kGemini)) << kGemini << " is missing: run scripts/setup";
    ASSERT_GT(server_.port(), 0);
    // The settings choose API-key authentication, which pairs with GEMINI_API_KEY below, and turn
    // usage statistics off.
    home_.write(".gemini/settings.json",
                R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
                R"("privacy":{"usageStatisticsEnabled":false}})");
    // setenv with overwrite 1 replaces any existing value. The variables are set for the whole
    // test process, so the CLI started later inherits them: HOME points at the temp home holding
    // settings.json, and the base URL points at the mock server.
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"HOME", home_.path().string()},
          {"GEMINI_API_KEY", "test-dummy-key"},
          {"GOOGLE_GEMINI_BASE_URL", server_.base_url()},
          {"GEMINI_CLI_TRUST_WORKSPACE", "true"}}) {
      ::setenv(name, value.c_str(), 1);
    }
    // The working directory becomes the temp workspace until TearDown resets it.
    in_workspace_.emplace(workspace_.path());
    GeminiSettings settings;
    settings.bin = kGemini;
    settings.model = kModel;
    settings.yolo = true;  // the shell tool runs without asking
    auto client = pool_.run(create_client(pool_.executor(), settings));
    ASSERT_TRUE(client.ok());
    client_ = *client;
    // Subscribing once, before any turn starts, lets events_ see every event of the test's turns.
    events_ = client_->subscribe();
  }

  void TearDown() override { in_workspace_.reset(); }

  std::string start(const std::string& thread, const std::string& text) {
    return pool_.run(test::start_turn(*client_, thread, text));
  }

  // Collects events until a turn completes, waiting at most 120 seconds.
  std::vector<Json> until_completed() { return pool_.run(test::until_completed(events_, 120s)); }

  // Declared first, so the mock server is built before, and destroyed after, the client, the pool
  // and the directories.
  test::MockModelServer server_{"gemini_server.js", {{"MODEL_SERVER_TEXT", kReply}}};
  test::TempDir home_;
  test::TempDir workspace_;
  std::optional<test::ScopedCwd> in_workspace_;
  test::AsyncPool pool_{1, 180s};  // one thread, as the agent runs its adapters
  std::shared_ptr<ProviderClient> client_;
  EventReceiver events_;
};

TEST_F(RealGemini, ATurnStreamsTheAnswerAndPromptsArriveWhole) {
  // The prompt starts with -y and holds a newline, so a prompt taken as an option or split into
  // lines would fail the last check.
  const std::string prompt = "-y do it\nline2";
  start("t", prompt);
  const std::vector<Json> seen = until_completed();
  EXPECT_EQ(test::completed_status(seen), "exit status: 0");
  std::string answer;
  int deltas = 0;
  for (const Json& e : seen) {
    if (!notification_is("gemini/stream")(e)) continue;
    const Json& params = e["payload"]["params"];
    // Only stdout lines that parsed as JSON count; lines with raw text alone are skipped.
    if (params["stream"] != "stdout" || !params.contains("json")) continue;
    const Json& line = params["json"];
    if (line.value("type", "") == "message" && line.value("role", "") == "assistant") {
      answer += line.value("content", "");
      ++deltas;
    }
  }
  EXPECT_EQ(answer, kReply);
  // More than one delta shows the pieces are forwarded as they stream rather than gathered into
  // one.
  EXPECT_GT(deltas, 1) << "the answer arrives in pieces, as the model streams it";
  // The request holding line2 is the one that carried the prompt, and its last user part must
  // equal the whole prompt.
  const auto request = server_.next_request(generation_with("line2"));
  ASSERT_TRUE(request.has_value());
  const std::vector<std::string> parts = last_user_parts(*request);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back(), prompt) << "the prompt is the user's own part, whole";
}

TEST_F(RealGemini, AShellCommandBecomesItemsThatTheThreadKeeps) {
  // The expectations below show the bracketed prompt leads to a run of echo from-the-tool, which
  // yolo in SetUp lets go unasked.
  const std::string prompt = "[bash:echo from-the-tool]";
  const std::string turn = start("items", prompt);
  const std::vector<Json> seen = until_completed();
  EXPECT_EQ(test::completed_turn(seen),
            Json({{"id", turn}, {"status", "completed"}, {"error", nullptr}}));
  const std::vector<Json> items = test::completed_items(seen);
  // Three items: the user's prompt, the command and the answer message.
  ASSERT_EQ(items.size(), 3u) << Json(items).dump();
  EXPECT_EQ(items[0]["content"][0]["text"], prompt);
  EXPECT_EQ(items[1]["type"], "commandExecution");
  EXPECT_EQ(items[1]["command"], "echo from-the-tool");
  EXPECT_EQ(items[1]["status"], "completed");
  EXPECT_NE(items[1]["aggregatedOutput"].get<std::string>().find("from-the-tool"),
            std::string::npos)
      << items[1].dump();
  EXPECT_EQ(items[2]["type"], "agentMessage");
  EXPECT_TRUE(items[2]["text"].get<std::string>().starts_with("tool said: ")) << items[2].dump();
  // Joining the deltas for the answer's item id must give its final text exactly.
  std::string streamed;
  for (const Json& e : seen) {
    if (notification_is("item/agentMessage/delta")(e) &&
        e["payload"]["params"]["itemId"] == items[2]["id"]) {
      streamed += e["payload"]["params"]["delta"].get<std::string>();
    }
  }
  EXPECT_EQ(streamed, items[2]["text"]) << "the pieces make the message";

  // thread/read must return the same completed turn with the same items, and memory false.
  const Json read = *pool_.run(client_->call("thread/read", {{"threadId", "items"}}));
  ASSERT_EQ(read["turns"].size(), 1u) << read.dump();
  EXPECT_EQ(read["turns"][0],
            Json({{"id", turn}, {"status", "completed"}, {"error", nullptr}, {"items", items}}));
  EXPECT_EQ(read["memory"], false) << "each gemini turn knows only its own prompt";
}

TEST_F(RealGemini, AnInterruptEndsTheCliAndTheProcessItStartedForItself) {
  start("slow", "[slow] take your time");
  // Waiting for the model request ensures the CLI is already running before its processes are
  // looked up.
  ASSERT_TRUE(server_.next_request(generation_with("[slow]")).has_value());
  std::vector<int> turn_processes;
  // Takes every child of the test process except the mock server. Exactly one must remain, the
  // turn's process, and its pid is then used as the process group id.
  for (int pid : test::own_children()) {
    if (pid != server_.pid()) turn_processes.push_back(pid);
  }
  ASSERT_EQ(turn_processes.size(), 1u) << "the gemini process of the turn";
  const int group = turn_processes[0];
  // Every process in the group is checked for the prompt words in its command line.
  for (int pid : test::processes_in_group(group)) {
    EXPECT_EQ(command_line(pid).find("take your time"), std::string::npos)
        << "the prompt is readable by any user in " << command_line(pid);
  }
  EXPECT_GE(test::processes_in_group(group).size(), 2u) << "gemini runs in a second process";
  const auto asked = std::chrono::steady_clock::now();
  // The interrupt call must answer ok true, and the turn must then complete with status
  // interrupted.
  const Result<Json> interrupted =
      pool_.run(client_->call("turn/interrupt", {{"threadId", "slow"}}));
  ASSERT_TRUE(interrupted.ok());
  EXPECT_EQ((*interrupted)["ok"], true);
  EXPECT_EQ(test::completed_status(until_completed()), "interrupted");
  const auto took = std::chrono::steady_clock::now() - asked;
  // No process of the group may outlive the interrupt, including the second process the CLI
  // started.
  EXPECT_EQ(test::processes_in_group(group), std::vector<int>()) << "survivors in the group";
  // The delay is printed for information only; nothing asserts on it.
  std::cout << "interrupt to turn/completed: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(RealGemini, TheCliExitStatusEndsTheTurn) {
  // A prompt marked [refuse] must end the turn with the CLI's own exit status, which must not be
  // 0.
  start("refused", "[refuse] please");
  const std::vector<Json> seen = until_completed();
  const std::string status = test::completed_status(seen);
  EXPECT_TRUE(status.starts_with("exit status: ")) << status;
  EXPECT_NE(status, "exit status: 0");
}

}  // namespace
}  // namespace zorvane::provider::gemini
