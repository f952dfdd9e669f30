// The real zv against the fake relay (playing the remote interface with the independent Node
// envelope codec) and the fake Codex app-server: processes, sockets and pipes end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/relay/agent_session.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// start launches zv against the fake relay, and connected waits for its connection report. The
// query must carry exactly role, agentId, name and token, and every header must be one of the
// WebSocket handshake's own. The token may appear in the query but never on stderr.
TEST_F(AgentTest, ShowsIdentitiesAndConnectsWithTheAgentQueryAndNoExtraHeaders) {
  start();
  const auto report = connected();
  EXPECT_EQ(
      report.at("query"),
      (json{{"role", "agent"}, {"agentId", kAgentId}, {"name", "e2e box"}, {"token", kToken}}));
  for (const auto& [name, value] : report.at("headers").items()) {
    EXPECT_TRUE(name == "host" || name == "upgrade" || name == "connection" ||
                name.rfind("sec-websocket-", 0) == 0)
        << "unexpected header " << name << ": " << value;
  }
  // The identities are printed on stdout in this order, each line read within the shared wait.
  EXPECT_EQ(zv_->read_line(kWait), "Agent ID: " + kAgentId);
  EXPECT_EQ(zv_->read_line(kWait), "Pairing Key: " + kPairingKey);
  EXPECT_TRUE(stderr_has("connected to relay\n"));
  EXPECT_EQ(zv_->err().find(kToken), std::string::npos);
}

// call sends a request through the relay and waits for its answer. The routing sent with it must
// come back unchanged, and the fake app-server's echo of method and params shows the request was
// passed through as given.
TEST_F(AgentTest, ProviderRequestIsAnsweredUnderRpcWithTheRequestsRouting) {
  start();
  connected();
  const json routing = {{"scope", "session"}, {"sessionId", "conv-7"}, {"machineId", "m-x"}};
  const auto answer =
      call({{"id", 5}, {"method", "thread/list"}, {"params", {{"limit", 3}}}}, routing);
  EXPECT_EQ(answer.at("event"), "rpc");
  EXPECT_EQ(answer.at("routing"), routing);
  const auto& value = answer.at("value");
  EXPECT_FALSE(value.contains("error")) << value.dump();
  EXPECT_EQ(value.at("result").at("echo"),
            (json{{"method", "thread/list"}, {"params", {{"limit", 3}}}}));
}

// agent/info is answered by zv itself. cwd is compared with the canonical home path, so links in
// the temporary path cannot make the strings differ.
TEST_F(AgentTest, AgentInfoNamesTheProviderAndTheWorkingDirectory) {
  start();
  connected();
  const auto info = call({{"id", 3}, {"method", "agent/info"}, {"params", json::object()}});
  EXPECT_EQ(info.at("value"), (json{{"id", 3},
                                    {"result",
                                     {{"cwd", std::filesystem::canonical(home_.path()).string()},
                                      {"provider", "codex"}}}}));
  // Nothing of it reached the app-server.
  const auto lines =
      call({{"id", 4}, {"method", "fake/received"}}).at("value").at("result").at("lines");
  // The lines come from fake/received, the raw input the fake app-server saw; none may mention
  // agent/info.
  for (const auto& line : lines) {
    EXPECT_EQ(line.get<std::string>().find("agent/info"), std::string::npos) << line;
  }
}

// In these cases a string threadId gives session scope with that id, and the numeric threadId of a
// notification gives machine scope with this machine's id. An approval request with no threadId
// gives user scope. Messages with an id are labelled server_request and the others notify, and the
// payload is forwarded untouched.
TEST_F(AgentTest, ProviderEventsAreForwardedUnderCodexWithTheirRouting) {
  start();
  connected();
  struct Case {
    json message;
    std::string method;
    json routing;
    std::string kind;
  };
  const Case cases[] = {
      {{{"method", "turn/started"}, {"params", {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}}}}}},
       "turn/started",
       {{"scope", "session"}, {"sessionId", "th-1"}, {"machineId", nullptr}},
       "notify"},
      {{{"method", "account/updated"}, {"params", {{"threadId", 12}}}},
       "account/updated",
       {{"scope", "machine"}, {"sessionId", nullptr}, {"machineId", kMachineId}},
       "notify"},
      {{{"id", 900},
        {"method", "item/commandExecution/requestApproval"},
        {"params", {{"command", "ls"}}}},
       "item/commandExecution/requestApproval",
       {{"scope", "user"}, {"sessionId", nullptr}, {"machineId", nullptr}},
       "server_request"},
      {{{"id", 901},
        {"method", "item/fileChange/requestApproval"},
        {"params", {{"threadId", "th-2"}}}},
       "item/fileChange/requestApproval",
       {{"scope", "session"}, {"sessionId", "th-2"}, {"machineId", nullptr}},
       "server_request"},
  };
  // Each emit gets its own number, starting at 101.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    emit(++id, json::array({c.message}));
    const auto event = event_with_method(c.method);
    EXPECT_EQ(event.at("routing"), c.routing);
    EXPECT_EQ(event.at("value").at("kind"), c.kind);
    EXPECT_EQ(event.at("value").at("payload"), c.message);
  }
}

// The approval request with id 77 is awaited on the relay side before any reply is sent, so the
// answer with id 77 follows its request.
TEST_F(AgentTest, NotificationsAndAnswersReachTheAppServer) {
  start();
  connected();
  emit(1, json::array({{{"id", 77},
                        {"method", "item/commandExecution/requestApproval"},
                        {"params", json::object()}}}));
  event_with_method("item/commandExecution/requestApproval");
  send({{"method", "turn/interrupt"}, {"params", {{"threadId", "th-9"}}}});
  send({{"method", "fs/watch"},
        {"params", {{"path", "/tmp"}}}});  // no id: the provider's, not the workspace's
  send({{"id", 77}, {"result", {{"decision", "accept"}}}});
  send({{"id", "78"}, {"result", json::object()}});  // an answer with a string id is ignored
  // Notifications and answers are written by tasks of their own: a request sent after them
  // may reach the app-server first, so the lines are asked for until all of them are there.
  json received;
  std::vector<json> lines;
  auto has = [&](const json& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  };
  std::uint64_t id = 1;
  // Each poll uses a new request id and rebuilds lines from scratch, so has only ever looks at the
  // latest list.
  wait_until([&] {
    received =
        call({{"id", ++id}, {"method", "fake/received"}}).at("value").at("result").at("lines");
    lines.clear();
    for (const auto& line : received) lines.push_back(json::parse(line.get<std::string>()));
    return has({{"id", 77}, {"result", {{"decision", "accept"}}}}) &&
           has({{"method", "turn/interrupt"}, {"params", {{"threadId", "th-9"}}}}) &&
           has({{"method", "fs/watch"}, {"params", {{"path", "/tmp"}}}});
  });
  EXPECT_TRUE(has({{"method", "turn/interrupt"}, {"params", {{"threadId", "th-9"}}}}))
      << received.dump();
  EXPECT_TRUE(has({{"method", "fs/watch"}, {"params", {{"path", "/tmp"}}}})) << received.dump();
  EXPECT_TRUE(has({{"id", 77}, {"result", {{"decision", "accept"}}}})) << received.dump();
  // value("id", json()) gives null for lines without an id, so notifications pass; no line may
  // carry the string id "78".
  for (const auto& line : lines) EXPECT_NE(line.value("id", json()), "78") << line.dump();
}

// A workspace method and a provider method are both checked. Ids given as a string, a negative, a
// fraction, null or an object all get the same error, which echoes the id as it was sent.
TEST_F(AgentTest, IdsThatAreNotWholeNumbersGetTheIdMustBeNumberReply) {
  start();
  connected();
  const json ids[] = {"7", -1, 1.5, nullptr, json{{"n", 1}}};
  for (const std::string method : {"fs/read", "thread/start"}) {
    for (const auto& id : ids) {
      SCOPED_TRACE(method + " " + id.dump());
      const auto answer = call({{"id", id}, {"method", method}, {"params", {{"path", "/"}}}});
      EXPECT_EQ(answer.at("value"),
                (json{{"id", id}, {"error", {{"message", "id must be number"}}}}));
    }
  }
}

// git runs with HOME set to the test home, so no settings from the real home are read. After the
// commit, notes.txt is changed and new.txt is added, giving one modified file and one untracked
// file.
TEST_F(AgentTest, WorkspaceRequestsWorkOnAGitRepository) {
  const auto repo = home_.path() / "repo";
  home_.write("repo/notes.txt", "first line\n");
  const auto git = [&](std::vector<std::string> args) {
    Command c;
    c.argv = {"git", "-C", repo.string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env["HOME"] = home_.path().string();
    const auto out = run(c);
    // An ASSERT inside the lambda ends only the lambda; the following git steps still run.
    ASSERT_EQ(out.exit_code, 0) << out.err;
  };
  git({"init", "-q"});
  git({"config", "user.email", "e2e@example.invalid"});
  git({"config", "user.name", "E2E"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "start", "--no-gpg-sign"});
  home_.write("repo/notes.txt", "first line\nsecond line\n");
  home_.write("repo/new.txt", "new\n");
  start();
  connected();
  const auto repo_text = std::filesystem::canonical(repo).string();
  const json routing = {{"scope", "session"}, {"sessionId", "ws-1"}, {"machineId", nullptr}};

  auto read =
      call({{"id", 10}, {"method", "fs/read"}, {"params", {{"path", repo_text + "/notes.txt"}}}},
           routing);
  EXPECT_EQ(read.at("routing"), routing);
  EXPECT_EQ(read.at("value").at("result").at("content"), "first line\nsecond line\n")
      << read.dump();

  auto list = call({{"id", 11}, {"method", "fs/list"}, {"params", {{"path", repo_text}}}});
  std::vector<std::string> names;
  for (const auto& e : list.at("value").at("result").at("entries")) names.push_back(e.at("name"));
  // The expected order is by name, with .git listed like any other entry.
  EXPECT_EQ(names, (std::vector<std::string>{".git", "new.txt", "notes.txt"})) << list.dump();

  auto changed =
      call({{"id", 12}, {"method", "fs/git/changed"}, {"params", {{"path", repo_text}}}});
  json statuses = json::object();
  for (const auto& e : changed.at("value").at("result").at("entries"))
    statuses[e.at("rel").get<std::string>()] = e.at("status");
  EXPECT_EQ(statuses, (json{{"notes.txt", " M"}, {"new.txt", "??"}})) << changed.dump();

  auto diff =
      call({{"id", 13}, {"method", "fs/diff"}, {"params", {{"path", repo_text + "/notes.txt"}}}});
  EXPECT_NE(diff.at("value").at("result").at("diff").get<std::string>().find("+second line"),
            std::string::npos)
      << diff.dump();

  auto stage = call({{"id", 14}, {"method", "fs/git/stage"}, {"params", {{"path", repo_text}}}});
  EXPECT_EQ(stage.at("value").at("result").at("ok"), true) << stage.dump();
  // The message is sent with spaces around it, so only the words are looked for in the commit's
  // stdout.
  auto commit = call({{"id", 15},
                      {"method", "fs/git/commit"},
                      {"params", {{"path", repo_text}, {"message", "  from the remote side  "}}}});
  EXPECT_NE(
      commit.at("value").at("result").at("stdout").get<std::string>().find("from the remote side"),
      std::string::npos)
      << commit.dump();

  // fs/chmod is refused with a generic message. Reading a directory gets a fixed error text of its
  // own, compared exactly.
  auto unsupported = call({{"id", 3}, {"method", "fs/chmod"}, {"params", {{"path", repo_text}}}});
  EXPECT_EQ(unsupported.at("value"),
            (json{{"id", 3}, {"error", {{"message", "unsupported fs method"}}}}));
  auto on_dir = call({{"id", 16}, {"method", "fs/read"}, {"params", {{"path", repo_text}}}});
  EXPECT_EQ(on_dir.at("value"),
            (json{{"id", 16}, {"error", {{"message", "ディレクトリは読み込めません"}}}}));
}

// Each frame is bad in one way: text that isn't JSON, an envelope with no value, a tampered
// envelope, one sealed with another key, and a binary frame. None of them may get a reply or close
// the connection.
TEST_F(AgentTest, BadFramesAreDroppedAndTheConnectionStays) {
  start();
  connected();
  const json frames[] = {
      {{"cmd", "text"}, {"text", "not json at all"}},
      {{"cmd", "text"}, {"text", R"({"v":1,"event":"rpc","routing":{"scope":"user"}})"}},
      {{"cmd", "send"}, {"value", {{"id", 1}, {"method", "thread/list"}}}, {"tamper", true}},
      {{"cmd", "send"},
       {"value", {{"id", 2}, {"method", "thread/list"}}},
       {"key", "someone else's key"}},
      {{"cmd", "binary"}, {"base64", "AAEC"}},
  };
  for (const auto& f : frames) relay_.command(f);
  const auto answer = call({{"id", 3}, {"method", "thread/list"}});
  EXPECT_EQ(answer.at("value").at("result").at("echo").at("method"), "thread/list");
  const auto again = call({{"id", 4}, {"method", "thread/list"}});
  EXPECT_EQ(again.at("value").at("id"), 4);
  // The dropped requests 1 and 2 got no reply (it would have come before that of 3), and
  // the first connection is still the only one.
  EXPECT_FALSE(relay_.wait_report(
      [](const json& r) {
        return r.at("type") == "frame" &&
               r.value("opened", json::object()).value("event", "") == "rpc";
      },
      0ms));
  // Any report other than a frame, such as a close or a new connection, would mean the link was
  // disturbed.
  EXPECT_FALSE(relay_.wait_report([](const json& r) { return r.at("type") != "frame"; }, 0ms));
  EXPECT_EQ(count_of(zv_->err(), "connected to relay"), 1u);
}

// The transcript is written to stderr. The user's line comes from the text content part, trimmed,
// with the image part skipped. The deltas of i1 are joined and printed once, on item/completed.
// The deltas of i2, which never complete, are printed trimmed once the turn completes.
TEST_F(AgentTest, ConsoleShowsTheConversationTranscript) {
  start();
  connected();
  const json where = {{"threadId", "t-1"}, {"turnId", "u-1"}};
  auto params = [&](json extra) {
    extra.update(where);
    return extra;
  };
  emit(1,
       json::array({
           {{"method", "item/started"},
            {"params", params({{"item",
                                {{"id", "i0"},
                                 {"type", "userMessage"},
                                 {"text", ""},
                                 {"content", json::array({{{"type", "image"}},
                                                          {{"type", "text"},
                                                           {"text", "  fix the build  "}}})}}}})}},
           {{"method", "item/agentMessage/delta"},
            {"params", params({{"itemId", "i1"}, {"delta", "Done: "}})}},
           {{"method", "item/agentMessage/delta"},
            {"params", params({{"itemId", "i1"}, {"delta", "it builds."}})}},
           {{"method", "item/completed"},
            {"params", params({{"item", {{"id", "i1"}, {"type", "agentMessage"}, {"text", ""}}}})}},
           {{"method", "item/agentMessage/delta"},
            {"params", params({{"itemId", "i2"}, {"delta", "  left over  "}})}},
           {{"method", "turn/completed"}, {"params", params({{"turn", {{"id", "u-1"}}}})}},
       }));
  event_with_method("turn/completed");
  // Waiting for the last line first means the earlier ones are already written when stderr is
  // read.
  ASSERT_TRUE(stderr_has("assistant> left over\n")) << zv_->err();
  const auto err = zv_->err();
  EXPECT_EQ(count_of(err, "user> fix the build\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "assistant> Done: it builds.\n"), 1u) << err;
  EXPECT_LT(err.find("user> fix the build"), err.find("assistant> Done: it builds."));
  EXPECT_LT(err.find("assistant> Done: it builds."), err.find("assistant> left over"));
}

// turn/started posts nothing. Exactly three posts are expected: one for the completed turn, one
// for the approval request and one for the app-server's exit.
TEST_F(AgentTest, PushNotificationsArePostedForTurnsApprovalsAndAppServerExit) {
  start();
  connected();
  emit(1, json::array({
              {{"method", "turn/started"}, {"params", {{"threadId", "t-1"}, {"turnId", "u-1"}}}},
              {{"method", "turn/completed"}, {"params", {{"threadId", "t-1"}, {"turnId", "u-1"}}}},
              {{"id", 55},
               {"method", "item/commandExecution/requestApproval"},
               {"params", {{"threadId", "t-2"}}}},
          }));
  // fake/exit makes the fake app-server end with code 3, which zv forwards as a codex_exit event
  // with machine routing.
  send({{"id", 2}, {"method", "fake/exit"}, {"params", {{"code", 3}}}});
  const auto exit_event =
      frame([](const json& o) { return o.at("value").value("kind", "") == "codex_exit"; });
  EXPECT_EQ(exit_event.at("event"), "codex");
  EXPECT_EQ(exit_event.at("routing"),
            (json{{"scope", "machine"}, {"sessionId", nullptr}, {"machineId", kMachineId}}));

  const auto posted = notifications(3);
  json bodies = json::object();
  for (const auto& r : posted) {
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("headers").at("authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.at("headers").at("content-type"), "application/json");
    // Keyed by kind, so the comparison does not depend on the order of the posts.
    bodies[r.at("json").at("kind").get<std::string>()] = r.at("json");
  }
  EXPECT_EQ(posted.size(), 3u) << posted.dump();
  EXPECT_EQ(bodies, (json{{"turn_completed",
                           {{"kind", "turn_completed"}, {"threadId", "t-1"}, {"turnId", "u-1"}}},
                          {"approval_needed", {{"kind", "approval_needed"}, {"threadId", "t-2"}}},
                          {"codex_exit", {{"kind", "codex_exit"}}}}));
}

// The same agent, but the fake relay answers the notifications endpoint with 401 and an error
// body.
class RefusingNotificationsTest : public AgentTest {
 protected:
  RefusingNotificationsTest() : AgentTest(options()) {}

  static FakeRelayOptions options() {
    FakeRelayOptions o;
    o.script["/api/notifications/emit"] =
        json::array({{{"status", 401}, {"json", {{"error", "bad token"}}}}});
    return o;
  }
};

// A refused post must leave no trace. The event is still forwarded, later requests are answered,
// stderr mentions neither the status nor "notify", and the connection is not reopened.
TEST_F(RefusingNotificationsTest, RefusedNotificationChangesNothingVisible) {
  start();
  connected();
  emit(1, json::array({{{"method", "turn/completed"},
                        {"params", {{"threadId", "t-1"}, {"turnId", "u-1"}}}}}));
  EXPECT_EQ(event_with_method("turn/completed").at("event"), "codex");
  ASSERT_EQ(notifications(1).size(), 1u);
  EXPECT_EQ(call({{"id", 2}, {"method", "thread/list"}}).at("value").at("id"), 2);
  const auto err = zv_->err();
  EXPECT_EQ(err.find("401"), std::string::npos) << err;
  EXPECT_EQ(err.find("notify"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "connected to relay"), 1u) << err;
}

// The keep-alive is shortened to 300 ms through the environment, so 1.5 s covers several periods;
// an answered ping must keep the link open.
TEST_F(AgentTest, ReconnectsAfterCloseDropAndSilence) {
  start({.env = {{"ZORVANE_RELAY_KEEPALIVE_MS", "300"}}});
  auto conn = connected().at("conn");
  // Several keep-alive periods of quiet do not end a connection whose peer answers pings.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(call({{"id", 1}, {"method", "thread/list"}}).at("value").at("id"), 1);
  EXPECT_FALSE(relay_.wait_report([](const json& r) { return r.at("type") == "closed"; }, 0ms));

  std::uint64_t id = 10;
  // close ends the connection cleanly, drop cuts it, and stall leaves it silent. Each time, zv
  // must pause at least 2.8 s before connecting again, use a new connection id, and answer
  // requests on it.
  for (const std::string how : {"close", "drop", "stall"}) {
    SCOPED_TRACE(how);
    const auto ended = std::chrono::steady_clock::now();
    relay_.command({{"cmd", how}, {"conn", conn}});
    const auto next = connected(20s);
    ASSERT_TRUE(next.contains("conn"));
    const auto gap = std::chrono::steady_clock::now() - ended;
    EXPECT_GE(gap, 2800ms) << "reconnected without the pause";
    EXPECT_NE(next.at("conn"), conn);
    conn = next.at("conn");
    EXPECT_EQ(call({{"id", ++id}, {"method", "thread/list"}}).at("value").at("id"), id);
  }
  // The console is written by a thread of its own: the last line may still be on its way.
  wait_until([&] { return count_of(zv_->err(), "connected to relay\n") >= 4; }, kWait);
  const auto err = zv_->err();
  EXPECT_EQ(count_of(err, "connected to relay\n"), 4u) << err;
  EXPECT_EQ(count_of(err, "relay connect failed"), 0u) << err;
}

// The fake relay goes out of scope at once, so connecting to its port fails. zv must keep
// retrying, at least twice, without printing the token and without exiting until SIGTERM ends it.
TEST_F(AgentTest, RelayDownIsRetriedWithoutShowingTheToken) {
  int port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    FakeRelay gone;
    port = gone.port();
  }
  start({.server = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(wait_until([&] { return count_of(zv_->err(), "relay connect failed: ") >= 2; }, 20s))
      << zv_->err();
  const auto err = zv_->err();
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "connected to relay"), 0u);
  zv_->kill(SIGTERM);
  const auto outcome = zv_->wait(kWait);
  EXPECT_EQ(outcome.out.find(kToken), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.signal, SIGTERM) << "the agent ended on its own: " << outcome.err;
}

// An unknown provider name gets a warning on stderr, after which requests are answered as usual.
TEST_F(AgentTest, UnknownProviderFallsBackToCodex) {
  start({.extra_args = {"--provider", "foo"}});
  connected();
  EXPECT_TRUE(stderr_has("unknown provider foo, falling back to codex\n"));
  EXPECT_EQ(
      call({{"id", 1}, {"method", "thread/list"}}).at("value").at("result").at("echo").at("method"),
      "thread/list");
}

// A program path that doesn't exist makes zv exit with code 1. Before that it prints the
// identities and a fixed line checked by its text. The error names the path, the OS cause and a
// hint, and no request reaches /api/relay.
TEST_F(AgentTest, MissingCodexProgramEndsTheRunBeforeConnecting) {
  const std::string codex = (home_.path() / "no-such-codex").string();
  auto command = agent_command(home_, relay_.url(), codex, {});
  command.timeout = kWait;
  const auto outcome = run(command);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
  EXPECT_EQ(outcome.out.rfind("Agent ID: " + kAgentId + "\nPairing Key: " + kPairingKey + "\n", 0),
            0u)
      << outcome.out;
  EXPECT_NE(outcome.out.find("接続用のURL"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err,
            "Error: cannot start the Codex app-server \"" + codex +
                "\"\n\nCaused by:\n    No such file or directory (os error 2)\n\n"
                "hint: install the Codex CLI, or give the path of its program with --codex-bin "
                "or CODEX_BIN\n");
  EXPECT_TRUE(relay_.requests_to("/api/relay").empty());
}

}  // namespace
}  // namespace zorvane::test
