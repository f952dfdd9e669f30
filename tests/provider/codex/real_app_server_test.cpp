// Drives the real Codex CLI (installed from the lock file in tests/peers by scripts/setup) in
// its app-server mode, with a CODEX_HOME whose only model provider is our mock model server
// on a loopback port, so that a whole turn runs without any network.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/codex/codex.hpp"
#include "provider/codex/messages.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::codex {
namespace {

namespace asio = boost::asio;
using namespace zorvane::test;
using zorvane::test::Command;
using zorvane::test::Spawned;
using zorvane::test::TempDir;

// Paths are fixed from the source tree through ZV_SOURCE_DIR; SetUp checks the codex binary first
// so a missing install fails with a hint.
const std::string kCodex = ZV_SOURCE_DIR "/tests/peers/node_modules/.bin/codex";
const std::string kModelServer = ZV_SOURCE_DIR "/tests/fakes/model_server/server.js";
// The mock server answers with this text, so run_one_turn can demand that the streamed deltas join
// to exactly it.
const std::string kReply = "Hello from the mock model.";

/// The mock model server, its port, and a CODEX_HOME pointing the app-server at it.
class RealAppServer : public testing::Test {
 protected:
  // Order matters: the mock server must report its port before config.toml is written, because
  // base_url embeds that port. Each test starts the client only later, once the config exists.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kCodex)) << kCodex << " is missing: run scripts/setup";
    Command model_server;
    model_server.argv = {"node", kModelServer};
    model_server.env = {{"MODEL_SERVER_TEXT", kReply}};
    server_.emplace(model_server);
    // Waits up to 20 seconds for the first line, a JSON object with "port"; if none arrives the
    // assertion prints the server's stderr.
    const std::optional<std::string> first = server_->read_line(std::chrono::seconds(20));
    ASSERT_TRUE(first) << "mock model server did not start: " << server_->err();
    const int port = Json::parse(*first).at("port").get<int>();
    // The mock provider is the only one configured; approvals are off, the sandbox is read-only
    // and analytics are disabled.
    home_.write("config.toml",
                "model_provider = \"mock\"\n"
                "approval_policy = \"never\"\n"
                "sandbox_mode = \"read-only\"\n"
                "\n"
                "[model_providers.mock]\n"
                "name = \"Mock\"\n"
                "base_url = \"http://127.0.0.1:" +
                    std::to_string(port) +
                    "/v1\"\n"
                    "wire_api = \"responses\"\n"
                    "\n"
                    "[analytics]\n"
                    "enabled = false\n");
  }

  /// The next model request the mock server recorded.
  std::optional<Json> next_model_request() {
    // Reads the request log lines the mock server prints and skips those whose url does not end in
    // /responses; gives nullopt once a 20-second read brings no line.
    while (auto line = server_->read_line(std::chrono::seconds(20))) {
      Json request = Json::parse(*line);
      if (request.value("url", "").ends_with("/responses")) return request;
    }
    return std::nullopt;
  }

  /// Starts a thread and one turn; checks the turn's events and returns them.
  static asio::awaitable<std::vector<Json>> run_one_turn(ProviderClient& client,
                                                         const std::string& cwd) {
    // Subscribes before any call so no notification of the thread or turn can be emitted before
    // the receiver exists.
    EventReceiver events = client.subscribe();
    const Json thread_params{{"cwd", cwd}};
    auto thread = co_await client.call("thread/start", thread_params);
    // On failure it records the error and returns an empty list instead of asserting, since ASSERT
    // macros cannot return from a coroutine.
    if (!thread.ok() || !(*thread)["result"]["thread"]["id"].is_string()) {
      ADD_FAILURE() << "thread/start: "
                    << (thread.ok() ? thread->dump() : thread.error().message());
      co_return std::vector<Json>();
    }
    const std::string thread_id = (*thread)["result"]["thread"]["id"];
    const Json turn_params{{"threadId", thread_id},
                           {"input", {{{"type", "text"}, {"text", "Say hello"}}}}};
    auto turn = co_await client.call("turn/start", turn_params);
    if (!turn.ok() || !(*turn)["result"]["turn"]["id"].is_string()) {
      ADD_FAILURE() << "turn/start: " << (turn.ok() ? turn->dump() : turn.error().message());
      co_return std::vector<Json>();
    }
    // Collects events until turn/completed; the check below catches a stream that ended first,
    // leaving another event last.
    std::vector<Json> seen = co_await events_until(events, notification_is("turn/completed"));
    if (seen.empty() || !notification_is("turn/completed")(seen.back())) {
      ADD_FAILURE() << "no turn/completed among " << Json(seen).dump();
      co_return seen;
    }
    std::string text;
    bool started = false;
    // The reply arrives as item/agentMessage/delta notifications; all deltas joined in order must
    // equal kReply, and each must name the thread just started.
    for (const Json& e : seen) {
      if (notification_is("turn/started")(e)) started = true;
      if (notification_is("item/agentMessage/delta")(e)) {
        EXPECT_EQ(e["payload"]["params"]["threadId"], thread_id);
        text += e["payload"]["params"]["delta"].get<std::string>();
      }
    }
    EXPECT_TRUE(started) << Json(seen).dump();
    EXPECT_EQ(text, kReply);
    EXPECT_EQ(seen.back()["payload"]["params"]["turn"]["status"], "completed")
        << seen.back().dump();
    co_return seen;
  }

  // home_ is the CODEX_HOME holding config.toml; workspace_ is a separate directory given as the
  // thread's cwd.
  TempDir home_;
  TempDir workspace_;
  std::optional<Spawned> server_;
};

TEST_F(RealAppServer, HandshakeThreadsAndATurnWithTheConfiguredModel) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The third setting names the model; after run_async the recorded POST body must carry
    // "mock-model".
    CodexSettings settings{kCodex, home_.path().string(), "mock-model"};
    auto client = co_await create_client(ex, std::move(settings));
    if (!client.ok()) {
      ADD_FAILURE() << "start failed: " << client.error().report();
      co_return;
    }
    const Json none = Json::object();
    auto threads = co_await (*client)->call("thread/list", none);
    CO_ASSERT_TRUE(threads.ok());
    EXPECT_TRUE((*threads)["result"]["data"].is_array()) << threads->dump();

    co_await run_one_turn(**client, workspace_.path().string());
  });
  // Read after run_async returns, so the turn has completed and its request is already logged.
  const std::optional<Json> request = next_model_request();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["method"], "POST");
  EXPECT_EQ((*request)["body"]["model"], "mock-model");
}

TEST_F(RealAppServer, TurnWithoutAModelUsesTheOneModelListOffers) {
  std::optional<std::string> offered;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With no model set, the test asks model/list itself and picks with pick_model_from_list, then
    // expects the model request to use that same model.
    CodexSettings settings{kCodex, home_.path().string(), std::nullopt};
    auto client = co_await create_client(ex, std::move(settings));
    if (!client.ok()) {
      ADD_FAILURE() << "start failed: " << client.error().report();
      co_return;
    }
    const Json none = Json::object();
    auto listed = co_await (*client)->call("model/list", none);
    CO_ASSERT_TRUE(listed.ok());
    offered = pick_model_from_list(*listed);
    CO_ASSERT_TRUE(offered);
    co_await run_one_turn(**client, workspace_.path().string());
  });
  ASSERT_TRUE(offered);
  const std::optional<Json> request = next_model_request();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["body"]["model"], *offered);
}

}  // namespace
}  // namespace zorvane::provider::codex
