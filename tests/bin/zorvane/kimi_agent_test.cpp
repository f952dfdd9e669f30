// The real zv with the Kimi provider, against the fake relay (playing the remote interface)
// and the fake Kimi worker: a turn with an approval, end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kFakeKimi = ZV_SOURCE_DIR "/tests/fakes/kimi_worker/fake_kimi.js";

/// The agent of AgentTest with the Kimi provider and the fake Kimi worker.
class KimiAgentTest : public AgentTest {
 protected:
  void start_kimi() {
    const auto config = home_.write("kimi.json", "{}");
    start({.extra_args = {"-km", "--kimi-bin", kFakeKimi, "--kimi-config-file", config.string()}});
    connected();
  }

  /// The value of the next frame from the agent under `event` that `match` accepts.
  json value_of(const std::string& event, const std::function<bool(const json&)>& match) {
    const json opened =
        frame([&](const json& o) { return o.at("event") == event && match(o.at("value")); });
    return opened.value("value", json::object());
  }

  /// The params of the next "kimi" notification with `method` that `match` accepts.
  json notification(
      const std::string& method,
      const std::function<bool(const json&)>& match = [](const json&) { return true; }) {
    const json value = value_of("codex", [&](const json& v) {
      return v.value("kind", "") == "notify" && v.value("provider", "") == "kimi" &&
             v.at("payload").value("method", "") == method && match(v.at("payload").at("params"));
    });
    return value.contains("payload") ? value.at("payload").at("params") : json();
  }
};

TEST_F(KimiAgentTest, ATurnWithAnApprovalRunsThroughTheRelay) {
  start_kimi();
  const json script = {
      {"script",
       {{{"request", {{"id", 7}, {"type", "ApprovalRequest"}, {"payload", {{"id", "appr-1"}}}}},
         {"await", true}},
        {{"reply", {{"result", {{"status", "finished"}}}}}}}}};
  const json input = json::array({{{"type", "text"}, {"text", script.dump()}}});
  send({{"id", 1},
        {"method", "turn/start"},
        {"params", {{"threadId", "th-kimi"}, {"input", input}}}});
  const json started =
      value_of("rpc", [](const json& v) { return v.value("id", json()) == json(1); });
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const std::string turn = started.at("result").at("turnId");

  const json asked =
      value_of("codex", [](const json& v) { return v.value("kind", "") == "server_request"; });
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
