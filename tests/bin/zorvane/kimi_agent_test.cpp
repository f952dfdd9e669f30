// The real zv with the Kimi provider, against the fake relay (playing the remote interface)
// and the fake Kimi worker: a turn with an approval, end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
const std::string kPairingKey = "pairing key kimi";
const std::string kFakeKimi = ZV_SOURCE_DIR "/tests/fakes/kimi_worker/fake_kimi.js";

class KimiAgentTest : public ::testing::Test {
 protected:
  void start() {
    relay_.command({{"cmd", "key"}, {"key", kPairingKey}});
    const auto config = home_.write("kimi.json", "{}");
    std::vector<std::string> args = {
        "-km",        "--kimi-bin", kFakeKimi,       "--kimi-config-file", config.string(),
        "--server",   relay_.url(), "--token",       "tok-kimi",           "--no-open",
        "--agent-id", "agent-kimi", "--pairing-key", kPairingKey};
    // The fake worker needs node from the test's own PATH.
    Command command = zv_command(std::move(args), home_.path(), std::getenv("PATH"));
    command.cwd = home_.path();
    zv_ = std::make_unique<Spawned>(command);
    ASSERT_TRUE(
        relay_.wait_report([](const json& r) { return r.at("type") == "connected"; }, kWait))
        << "the agent did not connect; its standard error:\n"
        << zv_->err();
  }

  void send(const json& value) {
    relay_.command({{"cmd", "send"}, {"value", value}, {"routing", {{"scope", "user"}}}});
  }

  /// The value of the next frame from the agent under `event` that `match` accepts.
  json frame(const std::string& event, const std::function<bool(const json&)>& match) {
    auto report = relay_.wait_report(
        [&](const json& r) {
          return r.at("type") == "frame" && r.contains("opened") &&
                 r.at("opened").at("event") == event && match(r.at("opened").at("value"));
        },
        kWait);
    if (!report) {
      ADD_FAILURE() << "no such frame from the agent; its standard error:\n" << zv_->err();
      return json::object();
    }
    return report->at("opened").at("value");
  }

  /// The params of the next "kimi" notification with `method` that `match` accepts.
  json notification(
      const std::string& method,
      const std::function<bool(const json&)>& match = [](const json&) { return true; }) {
    const json value = frame("codex", [&](const json& v) {
      return v.value("kind", "") == "notify" && v.value("provider", "") == "kimi" &&
             v.at("payload").value("method", "") == method && match(v.at("payload").at("params"));
    });
    return value.contains("payload") ? value.at("payload").at("params") : json();
  }

  TempDir home_;
  FakeRelay relay_;
  std::unique_ptr<Spawned> zv_;
};

TEST_F(KimiAgentTest, ATurnWithAnApprovalRunsThroughTheRelay) {
  start();
  const json script = {
      {"script",
       {{{"request", {{"id", 7}, {"type", "ApprovalRequest"}, {"payload", {{"id", "appr-1"}}}}},
         {"await", true}},
        {{"reply", {{"result", {{"status", "finished"}}}}}}}}};
  const json input = json::array({{{"type", "text"}, {"text", script.dump()}}});
  send({{"id", 1},
        {"method", "turn/start"},
        {"params", {{"threadId", "th-kimi"}, {"input", input}}}});
  const json started = frame("rpc", [](const json& v) { return v.value("id", json()) == json(1); });
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const std::string turn = started.at("result").at("turnId");

  const json asked =
      frame("codex", [](const json& v) { return v.value("kind", "") == "server_request"; });
  ASSERT_TRUE(asked.contains("payload")) << asked.dump();
  EXPECT_EQ(asked.at("payload").at("method"), "kimi/approval");
  EXPECT_EQ(asked.at("payload").at("params").at("turnId"), turn);
  send({{"id", asked.at("payload").at("id")}, {"result", {{"decision", "accept"}}}});

  const json answer =
      notification("kimi/stream", [](const json& p) { return p.value("event", "") == "Answer"; });
  ASSERT_TRUE(answer.contains("json")) << answer.dump();
  EXPECT_EQ(answer.at("json").at("payload").at("line"),
            R"({"id":7,"jsonrpc":"2.0","result":{"request_id":"appr-1","response":"approve"}})");
  json completed = notification("turn/completed");
  EXPECT_EQ(completed.value("turn", json()),
            (json{{"error", nullptr}, {"id", turn}, {"status", "completed"}}));
  completed.erase("turn");
  EXPECT_EQ(completed, (json{{"status", "finished"}, {"threadId", "th-kimi"}, {"turnId", turn}}));
  // The console transcript shows the prompt as it does for Codex.
  EXPECT_TRUE(wait_until([&] { return zv_->err().find("user> {\"script\"") != std::string::npos; }))
      << zv_->err();
}

}  // namespace
}  // namespace zorvane::test
