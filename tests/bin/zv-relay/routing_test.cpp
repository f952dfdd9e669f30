// One real zv (with the fake Codex app-server) behind the real zv-relay, two consoles of its
// owner (one attached to the agent, one not) and a console of another user: envelopes go by
// their routing scope, byte for byte, and nothing reaches the other user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/bin/zv-relay/relay_process.hpp"
#include "tests/fakes/codex_app_server/fake_codex.hpp"
#include "tests/fakes/relay_client/relay_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kAgentId = "agent-route-1";
const std::string kPairingKey = "pairing key of the routing test";
const std::string kMachineId = "machine-route-1";

bool is_frame(const json& r) {
  return r.at("type") == "frame";
}

class RelayRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = relay_.token();
    relay_.add_user("bob");
    bobs_token_ = relay_.token("bob");
    const auto bearer = "Bearer " + token_;
    // The attached console exists before the agent: the agent id is registered on connect,
    // so it connects once the agent is known (below).
    ASSERT_EQ(
        client_
            .connect("lobby", "/api/relay?role=console", {{"Authorization", bearer}}, kPairingKey)
            .at("type"),
        "open");
    ASSERT_EQ(
        client_
            .connect("bob", "/api/relay?role=console", {{"Authorization", "Bearer " + bobs_token_}})
            .at("type"),
        "open");
    ASSERT_TRUE(client_.relay_message("lobby", "hello"));
    ASSERT_TRUE(client_.relay_message("bob", "hello"));

    start_agent();
    const auto presence = client_.relay_message("lobby", "presence");
    ASSERT_TRUE(presence) << zv_->err() << relay_.log();
    EXPECT_EQ(presence->at("agent").at("agentId"), kAgentId);
    EXPECT_EQ(presence->at("agent").at("online"), true);

    ASSERT_EQ(client_
                  .connect("desk", "/api/relay?role=console&agentId=" + kAgentId,
                           {{"Authorization", bearer}}, kPairingKey)
                  .at("type"),
              "open");
    const auto hello = client_.relay_message("desk", "hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->at("agentId"), kAgentId);
    EXPECT_EQ(hello->at("agents").at(0).at("online"), true);
  }

  void start_agent() {
    std::filesystem::create_directories(home_.path() / "codex");
    const auto codex = write_fake_codex(home_);
    Command command = zv_command(
        {"--server", relay_.url(), "--token", token_, "--no-open", "--codex-bin", codex.string(),
         "--agent-id", kAgentId, "--pairing-key", kPairingKey, "--machine-id", kMachineId, "--name",
         "route box", "--codex-home", (home_.path() / "codex").string()},
        home_.path(), std::getenv("PATH"));
    command.cwd = home_.path();
    zv_ = std::make_unique<Spawned>(command);
  }

  /// Has the fake app-server emit `messages` as provider events; the request goes from the
  /// attached console with machine scope, so its reply reaches that console alone.
  void emit(int id, const json& messages) {
    client_.send("desk",
                 {{"id", id}, {"method", "fake/emit"}, {"params", {{"messages", messages}}}},
                 {{"scope", "machine"}, {"machineId", kMachineId}});
    const auto reply = client_.opened("desk", [&](const json& o) {
      return o.at("event") == "rpc" && o.at("value").value("id", -1) == id;
    });
    ASSERT_TRUE(reply) << zv_->err();
    EXPECT_EQ(reply->at("value").at("result"), json::object());
  }

  /// The next envelope `conn` opens whose provider event has payload method `method`.
  std::optional<json> event(const std::string& conn, const std::string& method,
                            std::chrono::milliseconds timeout = 15s) {
    return client_.opened(
        conn,
        [&](const json& o) {
          return o.at("event") == "codex" &&
                 o.at("value").value("payload", json::object()).value("method", "") == method;
        },
        timeout);
  }

  RelayProcess relay_;
  RelayClient client_{relay_.url()};
  TempDir home_;
  std::unique_ptr<Spawned> zv_;
  std::string token_, bobs_token_;
};

TEST_F(RelayRoutingTest, EnvelopesGoByScopeAndNeverToAnotherUser) {
  emit(1,
       json::array({
           {{"method", "turn/started"}, {"params", {{"turn", {{"id", "tu-1"}}}}}},
           {{"method", "item/started"},
            {"params", {{"threadId", "th-9"}, {"item", {{"id", "i-1"}, {"type", "reasoning"}}}}}},
           {{"id", 501},
            {"method", "item/commandExecution/requestApproval"},
            {"params", {{"command", "ls"}}}},
       }));

  // machine and session scope: the attached console only.
  const auto machine = event("desk", "turn/started");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->at("routing"),
            (json{{"scope", "machine"}, {"sessionId", nullptr}, {"machineId", kMachineId}}));
  const auto session = event("desk", "item/started");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->at("routing").at("scope"), "session");
  EXPECT_EQ(session->at("routing").at("sessionId"), "th-9");

  // user scope: every console of the owner, the same bytes to each.
  const auto approval = event("desk", "item/commandExecution/requestApproval");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->at("routing").at("scope"), "user");
  EXPECT_EQ(approval->at("value").at("kind"), "server_request");
  const auto in_lobby = event("lobby", "item/commandExecution/requestApproval");
  ASSERT_TRUE(in_lobby);
  EXPECT_EQ(*in_lobby, *approval);

  // The approval's push notification reaches both of the owner's consoles.
  for (const auto* conn : {"desk", "lobby"}) {
    const auto pushed = client_.relay_message(conn, "notification");
    ASSERT_TRUE(pushed) << conn;
    EXPECT_EQ(pushed->at("notification").at("kind"), "approval_needed");
  }

  // The unattached console saw nothing of machine or session scope; bob saw nothing at all.
  EXPECT_FALSE(client_.wait(
      "lobby", [](const json& r) { return is_frame(r) && r.contains("opened"); }, 300ms));
  EXPECT_FALSE(client_.wait("bob", is_frame, 300ms));
  EXPECT_EQ(relay_.log().find(kPairingKey), std::string::npos);
}

TEST_F(RelayRoutingTest, ConsolesReachOnlyTheirAttachedAgentAndLearnWhenItGoes) {
  // A request from the attached console is answered by the agent; an unattached console and
  // another user's console cannot send to it.
  client_.send("desk", {{"id", 7}, {"method", "thread/list"}, {"params", json::object()}},
               {{"scope", "session"}, {"sessionId", "th-1"}});
  const auto answer =
      client_.opened("desk", [](const json& o) { return o.at("value").value("id", 0) == 7; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("routing").at("sessionId"), "th-1");
  EXPECT_EQ(answer->at("value").at("result").at("echo").at("method"), "thread/list");

  client_.send("lobby", {{"id", 8}, {"method", "thread/list"}}, {{"scope", "user"}});
  const auto refused = client_.relay_message("lobby", "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("code"), "not_attached");
  client_.command({{"cmd", "text"}, {"conn", "desk"}, {"text", "not an envelope"}});
  EXPECT_EQ(client_.relay_message("desk", "error")->at("code"), "invalid_frame");
  EXPECT_EQ(client_
                .connect("bob-attach", "/api/relay?role=console&agentId=" + kAgentId,
                         {{"Authorization", "Bearer " + bobs_token_}})
                .value("status", 0),
            404);

  // When the agent goes, its owner's consoles are told and frames for it are refused.
  zv_.reset();
  for (const auto* conn : {"lobby", "desk"}) {
    const auto gone = client_.relay_message(conn, "presence");
    ASSERT_TRUE(gone) << conn;
    EXPECT_EQ(gone->at("agent").at("online"), false);
  }
  client_.send("desk", {{"id", 9}, {"method", "thread/list"}}, {{"scope", "user"}});
  EXPECT_EQ(client_.relay_message("desk", "error")->at("code"), "agent_offline");
  EXPECT_FALSE(client_.wait("bob", is_frame, 300ms));
}

TEST_F(RelayRoutingTest, AReconnectingAgentReplacesItsOldConnection) {
  // A second connection for the same agent id takes over; the consoles never see it offline.
  ASSERT_EQ(client_
                .connect("twin",
                         "/api/relay?role=agent&agentId=" + kAgentId + "&name=twin&token=" + token_)
                .at("type"),
            "open");
  EXPECT_TRUE(client_.relay_message("lobby", "presence"));
  client_.send("desk", {{"id", 11}, {"method", "thread/list"}}, {{"scope", "user"}});
  const auto reached = client_.wait("twin", is_frame);
  ASSERT_TRUE(reached);
  EXPECT_NE(reached->at("text").get<std::string>().find("\"payload\""), std::string::npos);
  EXPECT_FALSE(client_.wait(
      "lobby",
      [](const json& r) {
        return is_frame(r) && r.contains("relay") && r.at("relay").at("type") == "presence" &&
               r.at("relay").at("agent").at("online") == false;
      },
      500ms));
  EXPECT_NE(relay_.log().find("replaced by a newer connection"), std::string::npos);
}

TEST(RelayDeviceLoginTest, ZvLogsInWithACodeApprovedInTheConsole) {
  RelayProcess relay;
  RelayClient console(relay.url());
  const auto cookie = console.sign_in(code_of_link(relay.first_signin_link()));
  TempDir home;
  Command command = zv_command(
      {"login", "--server", relay.url(), "--no-open", "--codex-bin", "/nonexistent/codex"},
      home.path(), std::getenv("PATH"));
  command.cwd = home.path();
  Spawned zv(command);

  std::optional<std::string> user_code;
  while (auto line = zv.read_line(15s)) {
    if (line->rfind("コード: ", 0) == 0) {
      user_code = line->substr(std::string("コード: ").size());
      break;
    }
  }
  ASSERT_TRUE(user_code) << zv.err();
  const auto approved =
      console.http("POST", "/api/device/approve", {{"Cookie", cookie}}, {{"userCode", *user_code}});
  ASSERT_EQ(approved.status, 200) << approved.body;

  // The agent polls again after the interval, registers with its new token (and then saves
  // it): it is known to the user who approved it.
  const auto config_file = home.path() / ".zorvane/config.json";
  json agents;
  const bool registered = wait_until(
      [&] {
        agents = console.http("GET", "/api/agents", {{"Cookie", cookie}}).body.at("agents");
        return !agents.empty() && std::filesystem::exists(config_file);
      },
      20s);
  ASSERT_TRUE(registered) << zv.err() << relay.log();
  const auto config = json::parse(read_file(config_file));
  EXPECT_EQ(agents.at(0).at("agentId"), config.at("agent_id"));
  const auto me =
      console.http("GET", "/api/session",
                   {{"Authorization", "Bearer " + config.at("token").get<std::string>()}});
  EXPECT_EQ(me.body.at("user").at("name"), "owner");
}

}  // namespace
}  // namespace zorvane::test
