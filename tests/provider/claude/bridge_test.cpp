// The permission bridge seen from the `zv mcp` side: plain TCP peers say hello and send
// permission requests; the approvals appear as provider events and the remote answers come
// back as lines.

#include "provider/claude/bridge/bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "provider/claude/bridge/permission_decision.hpp"
#include "provider/conversation/turn_process.hpp"
#include "runtime/broadcast.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/line_socket.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::provider::claude {
namespace {

using test::LineSocket;

// One row of the table below: the remote answer, the request's arguments and the expected
// decision, each as JSON text.
struct DecisionCase {
  const char* answer;
  const char* arguments;
  const char* decision;
};

// Accept, approve and acceptForSession allow, and the APPROVE row shows case and surrounding
// spaces are ignored. An object updatedInput replaces the input, while null or a non-object falls
// back to an object input or leaves updatedInput out. The other rows, including an error member or
// a non-string message, deny with "Denied by user".
TEST(PermissionDecision, AnswersMapToClaudesDecisionsAndAnythingUnclearDenies) {
  const std::vector<DecisionCase> cases = {
      {R"({"decision": "accept"})", R"({"input": {"command": "ls"}})",
       R"({"behavior": "allow", "updatedInput": {"command": "ls"}})"},
      {R"({"decision": "  APPROVE "})", R"({"input": "ls"})", R"({"behavior": "allow"})"},
      {R"({"decision": "acceptForSession"})", R"({"input": {"command": "ls"}})",
       R"({"behavior": "allow", "updatedInput": {"command": "ls"}})"},
      {R"({"decision": "accept", "updatedInput": {"command": "pwd"}})",
       R"({"input": {"command": "ls"}})",
       R"({"behavior": "allow", "updatedInput": {"command": "pwd"}})"},
      {R"({"decision": "accept", "updatedInput": {}})", R"(null)",
       R"({"behavior": "allow", "updatedInput": {}})"},
      {R"({"decision": "accept", "updatedInput": null})", R"({"input": {"command": "ls"}})",
       R"({"behavior": "allow", "updatedInput": {"command": "ls"}})"},
      {R"({"decision": "accept", "updatedInput": "rm -rf /"})", R"("ls")",
       R"({"behavior": "allow"})"},
      {R"({"decision": "decline", "message": "not now"})", R"({})",
       R"({"behavior": "deny", "message": "not now"})"},
      {R"({"decision": "cancel"})", R"({})",
       R"({"behavior": "deny", "message": "Denied by user"})"},
      {R"({"decision": "maybe"})", R"({})", R"({"behavior": "deny", "message": "Denied by user"})"},
      {R"({"decision": true})", R"({})", R"({"behavior": "deny", "message": "Denied by user"})"},
      {R"({"decision": "deny", "message": 5})", R"({})",
       R"({"behavior": "deny", "message": "Denied by user"})"},
      {R"({})", R"({"input": {"command": "ls"}})",
       R"({"behavior": "deny", "message": "Denied by user"})"},
      {R"(null)", R"({})", R"({"behavior": "deny", "message": "Denied by user"})"},
      {R"({"error": {"message": "boom"}, "decision": "accept"})", R"({})",
       R"({"behavior": "deny", "message": "Denied by user"})"},
  };
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(map_permission_decision(Json::parse(c.answer), Json::parse(c.arguments)),
              Json::parse(c.decision))
        << c.answer << " with " << c.arguments;
  }
}

// Each test gets a bridge started on the pool's executor. It is already listening because
// listening_ holds a Listening the way a running turn would, and the bridge's events are read
// through events_.
class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    auto bridge = ClaudeMcpBridge::start(pool_.executor(), "/opt/zv/bin/zv", sender_);
    ASSERT_TRUE(bridge.ok()) << bridge.error().report();
    bridge_ = *bridge;
    auto listening = bridge_->listen();
    ASSERT_TRUE(listening.ok()) << listening.error().report();
    listening_.emplace(std::move(*listening));
  }
  void TearDown() override {
    listening_.reset();
    if (bridge_) bridge_->stop();
  }

  /// A peer that has said hello with `hello`'s members added to the type.
  LineSocket peer(Json hello) {
    LineSocket socket(bridge_->port());
    EXPECT_TRUE(socket.connected());
    // The type is set last, so a caller's hello cannot override it; other members such as threadId
    // and turnId reach each approval's params.
    hello["type"] = "hello";
    EXPECT_TRUE(socket.send_line(hello.dump()));
    return socket;
  }

  LineSocket peer() { return peer(Json{{"token", bridge_->token()}}); }

  // A null request_id leaves requestId out, and the next test shows such a request produces no
  // approval at all.
  static void request(LineSocket& socket, const Json& request_id, Json arguments = nullptr) {
    Json message{{"type", "permission_request"},
                 {"toolName", "permission_prompt"},
                 {"arguments", std::move(arguments)}};
    if (!request_id.is_null()) message["requestId"] = request_id;
    EXPECT_TRUE(socket.send_line(message.dump()));
  }

  /// The next approval request event.
  Json approval() {
    // Skips events of other kinds; when none arrives it fails the test and returns an empty
    // object, so callers can still index into the result.
    auto event = pool_.run(test::next_event(events_, test::kind_is("server_request")));
    EXPECT_TRUE(event.has_value()) << "no approval request";
    return event.value_or(Json::object());
  }

  test::AsyncPool pool_;
  // The receiver subscribes during member initialization, before SetUp starts the bridge, so no
  // event the bridge sends is missed; the broadcast holds 64 events.
  EventSender sender_ = runtime::make_broadcast<Event>(64);
  EventReceiver events_ = sender_.subscribe();
  std::shared_ptr<ClaudeMcpBridge> bridge_;
  std::optional<ClaudeMcpBridge::Listening> listening_;  // as a running turn holds it
};

/// Whether something accepts connections at 127.0.0.1:`port`.
bool accepts(std::uint16_t port) {
  // Port 0 means the bridge is not listening, so it counts as not accepting without a connect
  // attempt.
  return port != 0 && LineSocket(port).connected();
}

TEST_F(Bridge, ItsConfigurationStartsThisExecutableWithTheBridgeAndTheTurn) {
  // The token has the form of a version 4 UUID in lower-case hex, 36 characters long; the
  // bad-hello test relies on that length when it cuts it to 35.
  EXPECT_TRUE(std::regex_match(
      bridge_->token(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << bridge_->token();
  // The configuration launches the same executable as "zv mcp" and passes it the bridge address,
  // the token and the turn's thread and turn ids through its environment.
  const Json expected = {{"mcpServers",
                          {{"zv",
                            {{"args", {"mcp"}},
                             {"command", "/opt/zv/bin/zv"},
                             {"env",
                              {{"ZV_MCP_BRIDGE", "127.0.0.1:" + std::to_string(bridge_->port())},
                               {"ZV_MCP_TOKEN", bridge_->token()},
                               {"ZV_THREAD_ID", "thread-1"},
                               {"ZV_TURN_ID", "turn-9"}}}}}}}};
  EXPECT_EQ(bridge_->build_mcp_config("thread-1", "turn-9"), expected);
  EXPECT_EQ(ClaudeMcpBridge::permission_tool(), "mcp__zv__permission_prompt");
}

TEST_F(Bridge, ARequestBecomesAnApprovalAndItsDecisionGoesBackToItsConnection) {
  LineSocket socket = peer();
  request(socket, nullptr, "ignored: no request id");
  request(socket, "7", {{"input", {{"command", "touch x"}}}, {"tool_name", "Bash"}});
  // Only the request with an id became an approval; its id is a number the bridge assigns, not the
  // peer's "7".
  const Json event = approval();
  ASSERT_TRUE(event["payload"]["id"].is_number_unsigned()) << event;
  const std::uint64_t id = event["payload"]["id"];
  // threadId and turnId are "-" because this peer's hello carried neither.
  const Json expected = {
      {"kind", "server_request"},
      {"payload",
       {{"id", id},
        {"method", "claude/approval"},
        {"params",
         {{"arguments", {{"input", {{"command", "touch x"}}}, {"tool_name", "Bash"}}},
          {"requestId", "7"},
          {"threadId", "-"},
          {"toolName", "permission_prompt"},
          {"turnId", "-"}}}}}};
  EXPECT_EQ(event, expected);

  // The answer is mapped as in the decision table and written as one permission_response line on
  // the requesting connection, echoing its requestId.
  bridge_->resolve(id, {{"decision", "accept"}});
  EXPECT_EQ(socket.read_line(),
            R"({"payload":{"behavior":"allow","updatedInput":{"command":"touch x"}},)"
            R"("requestId":"7","type":"permission_response"})");

  // An answered approval is not answered twice; a numeric request id is read as "".
  bridge_->resolve(id, {{"decision", "decline"}});
  request(socket, 8);
  const Json next = approval();
  EXPECT_EQ(next["payload"]["id"], id + 1);
  EXPECT_EQ(next["payload"]["params"]["requestId"], "");
  // A null answer denies with the default message, like the null row of the decision table.
  bridge_->resolve(id + 1, nullptr);
  EXPECT_EQ(socket.read_line(), R"({"payload":{"behavior":"deny","message":"Denied by user"},)"
                                R"("requestId":"","type":"permission_response"})");
}

TEST_F(Bridge, ABadHelloClosesTheConnectionWithoutAnApproval) {
  std::string upper = bridge_->token();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each line fails differently: wrong case, trailing space, one character short, missing or
  // non-string token, misspelt type, a request before any hello, and text that is not JSON.
  const std::vector<std::string> first_lines = {
      Json{{"type", "hello"}, {"token", upper}}.dump(),
      Json{{"type", "hello"}, {"token", bridge_->token() + " "}}.dump(),
      Json{{"type", "hello"}, {"token", bridge_->token().substr(0, 35)}}.dump(),
      Json{{"type", "hello"}}.dump(),
      Json{{"type", "hello"}, {"token", 1}}.dump(),
      Json{{"type", "Hello"}, {"token", bridge_->token()}}.dump(),
      Json{{"type", "permission_request"}, {"requestId", "1"}}.dump(),
      "not json " + bridge_->token(),
  };
  for (const std::string& first : first_lines) {
    LineSocket socket(bridge_->port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send_line(first));
    // After a refused hello the request gets no answer: the bridge closes the socket, so read_line
    // gives nullopt and at_end turns true.
    request(socket, "refused");
    EXPECT_EQ(socket.read_line(), std::nullopt) << first;
    EXPECT_TRUE(socket.at_end()) << first;
  }
  LineSocket good = peer();
  request(good, "accepted");
  EXPECT_EQ(approval()["payload"]["params"]["requestId"], "accepted");
}

TEST_F(Bridge, ItListensOnlyWhileATurnHoldsIt) {
  const std::uint16_t port = bridge_->port();
  ASSERT_TRUE(accepts(port));
  // A second listen() returns another handle on the same listener, which stays open until every
  // handle is gone.
  auto second = bridge_->listen();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(bridge_->port(), port) << "turns running together share one listener";
  LineSocket said_hello = peer();
  request(said_hello, "early");
  (void)approval();  // the hello has been read
  // This socket never says hello, so it is still waiting when the listener closes.
  LineSocket silent(port);
  ASSERT_TRUE(silent.connected());
  listening_.reset();
  EXPECT_TRUE(accepts(port)) << "the other turn still runs";
  { [[maybe_unused]] auto done = std::move(*second); }
  EXPECT_EQ(bridge_->port(), 0);
  // The listener closes asynchronously, so the test polls until connects fail instead of checking
  // once.
  EXPECT_TRUE(test::wait_until([port] { return !accepts(port); })) << "listening between turns";
  EXPECT_EQ(silent.read_line(std::chrono::seconds(1)), std::nullopt);
  EXPECT_TRUE(silent.at_end()) << "a connection still waiting for its hello is closed with it";
  request(said_hello, "late");
  EXPECT_EQ(approval()["payload"]["params"]["requestId"], "late")
      << "a connection that said hello goes on";

  // Listening again between turns opens a new listener; only a nonzero port is checked, since it
  // may differ from the old one.
  auto next = bridge_->listen();
  ASSERT_TRUE(next.ok());
  ASSERT_NE(bridge_->port(), 0);
  LineSocket again = peer();
  request(again, "next turn");
  EXPECT_EQ(approval()["payload"]["params"]["requestId"], "next turn");
  bridge_->stop();
  EXPECT_FALSE(bridge_->listen().ok()) << "a stopped bridge listens no more";
}

TEST_F(Bridge, AHelloMustComeSoonAndBeShortAndFewConnectionsMayWaitForTheirs) {
  {
    SCOPED_TRACE("a hello longer than its limit");
    // The threadId alone is kMaxHello characters, so the whole line is over the limit.
    Json hello{{"type", "hello"},
               {"token", bridge_->token()},
               {"threadId", std::string(ClaudeMcpBridge::kMaxHello, 't')}};
    LineSocket socket(bridge_->port());
    ASSERT_TRUE(socket.send_line(hello.dump()));
    request(socket, "refused");
    EXPECT_EQ(socket.read_line(), std::nullopt);
    EXPECT_TRUE(socket.at_end());
  }
  {
    SCOPED_TRACE("the oldest of too many waiting connections is closed");
    std::vector<LineSocket> silent;
    // This opens kMaxWaitingHellos plus one connections, one more than may wait for a hello, so
    // the oldest is closed when the last arrives.
    for (std::size_t i = 0; i <= ClaudeMcpBridge::kMaxWaitingHellos; ++i) {
      silent.emplace_back(bridge_->port());
      ASSERT_TRUE(silent.back().connected());
    }
    // Reading for only half the hello deadline tells a close caused by overflow apart from a close
    // caused by the deadline.
    EXPECT_EQ(silent.front().read_line(ClaudeMcpBridge::kHelloDeadline / 2), std::nullopt);
    EXPECT_TRUE(silent.front().at_end()) << "closed at once, not at its deadline";
    EXPECT_EQ(silent.back().read_line(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_FALSE(silent.back().at_end());
    SCOPED_TRACE("and a connection silent until its deadline is closed");
    // Twice the deadline leaves room for timer slack; by then the silent connection must have been
    // closed.
    EXPECT_EQ(silent.back().read_line(ClaudeMcpBridge::kHelloDeadline * 2), std::nullopt);
    EXPECT_TRUE(silent.back().at_end());
  }
  LineSocket good = peer();
  request(good, "accepted");
  EXPECT_EQ(approval()["payload"]["params"]["requestId"], "accepted");
}

TEST_F(Bridge, ApprovalsOfOneConnectionTakeConsecutiveIdsAndAreAnsweredInAnyOrder) {
  LineSocket socket = peer(Json{{"token", bridge_->token()}, {"threadId", "t"}, {"turnId", "u"}});
  request(socket, "a");
  request(socket, "b");
  const Json first = approval();
  const Json second = approval();
  EXPECT_EQ(first["payload"]["params"]["threadId"], "t");
  EXPECT_EQ(first["payload"]["params"]["turnId"], "u");
  ASSERT_EQ(second["payload"]["id"], first["payload"]["id"].get<std::uint64_t>() + 1);
  // The approvals are answered in reverse order: "no" denies with its message, and "yes" allows
  // without updatedInput because the request had null arguments. The lines come back in answering
  // order, each with its own requestId.
  bridge_->resolve(second["payload"]["id"], {{"decision", "no"}, {"message", "b refused"}});
  bridge_->resolve(first["payload"]["id"], {{"decision", "yes"}});
  EXPECT_EQ(socket.read_line(),
            R"({"payload":{"behavior":"deny","message":"b refused"},"requestId":"b",)"
            R"("type":"permission_response"})");
  EXPECT_EQ(socket.read_line(),
            R"({"payload":{"behavior":"allow"},"requestId":"a","type":"permission_response"})");
}

TEST_F(Bridge, AClosedConnectionReportsEachWaitingApprovalOnce) {
  LineSocket socket = peer(Json{{"token", bridge_->token()}, {"threadId", "t"}, {"turnId", "u"}});
  request(socket, "a");
  request(socket, "b");
  const std::uint64_t first = approval()["payload"]["id"];
  (void)approval();
  socket.close();
  // One error notification per unanswered approval, each carrying the thread and turn from the
  // connection's hello.
  for (int i = 0; i < 2; ++i) {
    auto error = pool_.run(test::next_event(events_, test::notification_is("claude/error")));
    ASSERT_TRUE(error.has_value()) << i;
    EXPECT_EQ(
        (*error)["payload"]["params"],
        (Json{{"message", "permission bridge disconnected"}, {"threadId", "t"}, {"turnId", "u"}}));
  }
  // A late decision is ignored: the next event is the next connection's approval.
  bridge_->resolve(first, {{"decision", "accept"}});
  LineSocket next = peer();
  request(next, "c");
  // Taking any event shows that the late resolve produced nothing before the next connection's
  // approval.
  const auto event = pool_.run(test::next_event(events_, [](const Json&) { return true; }));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["kind"], "server_request") << *event;
}

TEST_F(Bridge, NoTurnProcessInheritsTheListenerOrAConnection) {
  LineSocket socket = peer();
  request(socket, "held");
  (void)approval();  // the connection has been accepted and is being served
  std::vector<std::string> lines;
  // The child shell lists its own open descriptors; an entry such as "socket:[...]" would mean the
  // bridge's listener or a connection reached the turn process.
  conversation::TurnCommand command{"sh", {"-c", "ls -l /proc/$$/fd"}, {}};
  auto [sender, interrupt] = runtime::make_watch(false);
  conversation::TurnLineSink sink = [&lines](std::string_view, std::string line) {
    lines.push_back(std::move(line));
  };
  auto run = [&]() -> boost::asio::awaitable<std::string> {
    auto status = co_await conversation::run_turn_process(command, interrupt, sink);
    co_return status.ok() ? *status : status.error().report();
  };
  // The turn runs as a coroutine on a strand of the pool, and the result is the status text or the
  // error's report, so a failure shows up in the comparison.
  const std::string status = pool_.run(boost::asio::co_spawn(
      boost::asio::make_strand(pool_.executor()), run(), boost::asio::use_awaitable));
  EXPECT_EQ(status, "exit status: 0");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
}

/// Leaves this process exactly one free descriptor until destroyed: every descriptor below
/// the highest one open is taken and the soft limit is set just above it.
class OneFreeDescriptor {
 public:
  OneFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    // New descriptors take the lowest free number, so repeated opens fill each gap below the
    // highest and the first one past it is closed again. For example, with 0 to 2 and 5 open,
    // fillers take 3 and 4, 6 is closed, and the limit of 7 leaves only 6 free.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 2;
    // If the limit cannot be lowered, ok() is false and the test stops at its assertion.
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~OneFreeDescriptor() { release(); }

  bool ok() const { return ok_; }
  // Restores the saved limit before closing the fillers; when the destructor calls it again,
  // fillers_ is already empty and only the limit is set again.
  void release() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

TEST_F(Bridge, AFailedAcceptDoesNotEndApprovalsForTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks an object's dynamic type by probing memory through a pipe, and with every
  // descriptor taken it reports each first check as an invalid object.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  OneFreeDescriptor limit;
  ASSERT_TRUE(limit.ok());
  // The peer takes the last descriptor, so the bridge cannot accept it yet.
  LineSocket socket(bridge_->port());
  ASSERT_TRUE(socket.connected());
  ASSERT_TRUE(socket.send_line(Json{{"type", "hello"}, {"token", bridge_->token()}}.dump()));
  request(socket, "patient");
  // While accept cannot get a descriptor, the hello and request wait in the kernel, so no approval
  // may appear within 600 ms.
  EXPECT_FALSE(pool_.run(
      test::next_event(events_, test::kind_is("server_request"), std::chrono::milliseconds(600))))
      << "accepted although no descriptor was free";
  // Once descriptors are free, the same connection is accepted and its queued request becomes an
  // approval, so the earlier failed accept did not stop the listener.
  limit.release();
  EXPECT_EQ(approval()["payload"]["params"]["requestId"], "patient");
}

}  // namespace
}  // namespace zorvane::provider::claude
