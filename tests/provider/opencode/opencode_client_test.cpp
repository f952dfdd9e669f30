// The OpenCode adapter against the fake OpenCode server (tests/fakes/opencode_server), both
// attached to a running server and starting one itself, over real sockets and processes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "provider/opencode/sse.hpp"
#include "tests/fakes/opencode_server/fake_opencode.hpp"
#include "tests/provider/opencode/adapter_harness.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::provider::opencode::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::EventMatch;
using test::FakeOpenCode;
using test::FakeOpenCodeOptions;
using test::request_is;

// Path of the node script run by the StartedServer wrappers below. ZV_SOURCE_DIR is a string macro
// joined to the literal at compile time.
const std::string kFakeServer = ZV_SOURCE_DIR "/tests/fakes/opencode_server/server.js";

// One text part in the array form that turn/start takes as input.
Json text_input(const std::string& text) {
  return Json::array({Json{{"text", text}, {"type", "text"}}});
}

// Settings with only attach_url set. The adapter then uses the running server instead of starting
// one, and sends the event stream request first.
OpenCodeSettings attached_to(const FakeOpenCode& server) {
  OpenCodeSettings settings;
  settings.attach_url = server.url();
  return settings;
}

// Threads map to sessions by id, both ways.
TEST(OpenCodeAdapter, ThreadsAreBackedBySessionsAndTheListKeepsThemWhereTheyBelong) {
  FakeOpenCode server;
  // Gives the server a session named ses_known, so that reading the thread of that name finds an
  // existing session instead of creating one.
  server.command({{"cmd", "session"}, {"id", "ses_known"}});
  Adapter adapter(attached_to(server));
  ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")))
      << "an attached server is neither started nor probed before the stream";
  EXPECT_EQ(server.requests().front()["path"], "/global/event");

  EXPECT_EQ(
      adapter.ok("thread/read", {{"threadId", "ses_known"}}),
      Json::parse(R"({"threadId":"ses_known","sessionId":"ses_known","turns":[],"memory":true})"));
  // An unknown thread id gets a new session. The adapter first tries GET on the encoded id, then
  // posts an empty object to /session. The server's first created session here is ses_1.
  EXPECT_EQ(adapter.ok("thread/read", {{"threadId", "t 1/x"}}),
            Json::parse(R"({"threadId":"t 1/x","sessionId":"ses_1","turns":[],"memory":true})"));
  EXPECT_TRUE(server.wait_request(request_is("GET", "/session/t%201%2Fx")))
      << "the thread id is one percent-encoded path segment";
  auto created = server.wait_request(request_is("POST", "/session"));
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["json"], Json::object());

  // Once the thread is mapped, resume adds exactly one request, the session's messages; there is
  // no session lookup or creation.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(adapter.ok("thread/resume", {{"threadId", "t 1/x"}}),
            Json::parse(R"({"threadId":"t 1/x","sessionId":"ses_1","turns":[],"memory":true})"));
  ASSERT_EQ(server.requests().size(), before + 1) << "a known thread needs no session request";
  EXPECT_EQ(server.requests().back()["path"], "/session/ses_1/message")
      << "only its messages are asked for";

  // Both sessions are listed. Each entry carries the thread it was mapped to, not just its session
  // id, so ses_1 comes back as "t 1/x".
  const Json listed = adapter.ok("thread/list", Json::object());
  ASSERT_EQ(listed["threads"].size(), 2u) << listed.dump();
  for (const Json& entry : listed["threads"]) {
    EXPECT_EQ(entry["title"], "New session");
    EXPECT_GT(entry["createdMs"].get<std::uint64_t>(), 0u);
    if (entry["sessionId"] == "ses_1") {
      EXPECT_EQ(entry["threadId"], "t 1/x") << "a session stays with the thread it belongs to";
    } else {
      EXPECT_EQ(entry["threadId"], "ses_known");
    }
  }
  EXPECT_EQ(adapter.ok("thread/read", {{"threadId", "t 1/x"}})["sessionId"], "ses_1");

  // Each of these methods fails the same way without a threadId.
  for (const char* method : {"thread/read", "thread/resume", "turn/start"}) {
    auto refused = adapter.call(method, Json::object());
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().message(), "threadId required");
  }
  // Methods outside the handled set are refused with their name in the message.
  auto unsupported = adapter.call("thread/fork", Json::object());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported method for opencode: thread/fork");
}

// The server requires a password through its environment, and the adapter is given the same one.
// The model "acme/big" is sent split at the slash into providerID and modelID.
TEST(OpenCodeAdapter, ATurnIsOneAuthorizedMessageAndEndsWithTheReplysStatus) {
  FakeOpenCodeOptions options;
  options.env = {{"OPENCODE_SERVER_PASSWORD", "pw"}};
  FakeOpenCode server(options);
  OpenCodeSettings settings = attached_to(server);
  settings.password = "pw";
  settings.model = "acme/big";
  settings.agent = "build";
  Adapter adapter(settings);

  // An image part and a text part with surrounding spaces. The posted message carries only the
  // text part, with its spaces kept.
  const Json input = {{{"type", "image"}}, {{"type", "text"}, {"text", " hi "}}};
  const Json first = adapter.ok("turn/start", {{"input", input}, {"threadId", "t1"}});
  ASSERT_TRUE(first["turnId"].is_string());
  const std::string turn_id = first["turnId"];
  // Turn ids are numbered per adapter: this first turn ends with -1 and the next ends with -2.
  EXPECT_TRUE(turn_id.starts_with("turn-") && turn_id.ends_with("-1")) << turn_id;

  // until returns every event up to and including the first match, so seen.back() is
  // turn/completed. Its status is the HTTP status line of the message reply.
  const std::vector<Json> seen = adapter.until(test::notification_is("turn/completed"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["payload"]["params"],
            Json({{"status", "200 OK"},
                  {"threadId", "t1"},
                  {"turnId", turn_id},
                  {"turn", {{"id", turn_id}, {"status", "completed"}, {"error", nullptr}}}}));
  // turn/started must come before the published response, and the response must carry the exact
  // text part that was sent.
  bool started = false, responded = false;
  for (const Json& e : seen) {
    if (test::notification_is("turn/started")(e)) {
      EXPECT_FALSE(responded) << "the turn starts before its reply";
      EXPECT_EQ(e["payload"]["params"], Json({{"threadId", "t1"}, {"turnId", turn_id}}));
      started = true;
    }
    if (!stream_is("response")(e)) continue;
    responded = true;
    EXPECT_EQ(e["provider"], "opencode");
    EXPECT_EQ(e["payload"]["params"]["json"]["parts"][0]["text"], " hi ");
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(responded) << "the reply is published";
  // The server's event for the session may come before or after the turn's end.
  Json streamed;
  for (const Json& e : seen) {
    if (server_event_is("message.part.updated")(e)) streamed = e;
  }
  if (streamed.is_null()) streamed = adapter.next(server_event_is("message.part.updated"));
  ASSERT_TRUE(streamed.is_object());
  EXPECT_EQ(streamed["payload"]["params"]["threadId"], "t1")
      << "the session's events find the thread";
  EXPECT_TRUE(
      streamed["payload"]["params"]["raw"].get<std::string>().starts_with(R"({"directory":)"));

  auto message = server.wait_request(request_is("POST", "/session/ses_1/message"));
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["json"], Json::parse(R"({"agent":"build",
      "model":{"providerID":"acme","modelID":"big"},"parts":[{"type":"text","text":" hi "}]})"));
  // The expected Basic authorization header for the configured password.
  EXPECT_EQ((*message)["headers"]["authorization"], "Basic b3BlbmNvZGU6cHc=");

  // A model of only spaces counts as blank and overrides settings.model, so the message carries no
  // model field.
  const Json second = adapter.ok(
      "turn/start", {{"input", text_input("again")}, {"model", "  "}, {"threadId", "t1"}});
  EXPECT_TRUE(second.value("turnId", "").ends_with("-2")) << second.dump();
  adapter.next(test::notification_is("turn/completed"));
  auto again = server.wait_request(request_is("POST", "/session/ses_1/message"));
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)["json"].contains("model")) << "a blank model sends none";
}

/// Names a proxy that refuses every connection in the proxy variables while it lives.
struct RefusingProxyVariables {
  // ScopedEnv sets these three variables for the struct's lifetime. Any request routed through the
  // proxy they name would be refused.
  const test::ScopedEnv variables{{{"http_proxy", "http://127.0.0.1:9"},
                                   {"HTTP_PROXY", "http://127.0.0.1:9"},
                                   {"ALL_PROXY", "http://127.0.0.1:9"}}};
};

// A server on this machine is reached directly even when the proxy variables name a proxy.
TEST(OpenCodeAdapter, AServerOnThisMachineIsReachedWithoutTheProxy) {
  const RefusingProxyVariables proxy;
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  // The turn can only end with 200 OK if the loopback server was reached without the proxy.
  adapter.ok("turn/start", {{"input", text_input("hi")}, {"threadId", "t1"}});
  const Json completed = adapter.next(test::notification_is("turn/completed"));
  EXPECT_EQ(completed["payload"]["params"]["status"], "200 OK") << completed.dump();
}

// Two prompts steer the server. "[fail]" fails the model call, which ends the turn with status
// "error: ..." and also raises an opencode/error notification. "[status:500]" only sets the
// reply's status, which is reported with no error notification. A response is published in both
// cases.
TEST(OpenCodeAdapter, AFailedModelCallEndsTheTurnInErrorAndOtherStatusesAreReported) {
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  struct Case {
    const char* text;
    const char* status;
    const char* error;  // the "opencode/error" message, or "" for none
  };
  const Case cases[] = {
      {"[fail]", "error: mock model failure", "opencode turn failed: mock model failure"},
      {"[status:500]", "500 Internal Server Error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    adapter.ok("turn/start", turn_params("t1", c.text));
    const std::vector<Json> seen = adapter.until(test::notification_is("turn/completed"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["payload"]["params"]["status"], c.status);
    bool reported = false, responded = false;
    for (const Json& e : seen) {
      reported = reported || error_is(c.error)(e);
      responded = responded || stream_is("response")(e);
    }
    // An empty expected error string means no opencode/error may appear.
    EXPECT_EQ(reported, *c.error != '\0');
    EXPECT_TRUE(responded);
  }
}

// "[hang]" keeps the message request unanswered, so the turn stays active until interrupted.
TEST(OpenCodeAdapter, AnInterruptAbandonsTheMessageAndAbortsTheSession) {
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  const std::string turn_id = adapter.ok("turn/start", turn_params("t1", "[hang]"))["turnId"];
  ASSERT_TRUE(server.wait_request(request_is("POST", "/session/ses_1/message")));

  // Interrupting by thread finds the active turn and returns its id. The turn then completes as
  // interrupted, and two aborts of the session are posted.
  EXPECT_EQ(adapter.ok("turn/interrupt", {{"threadId", "t1"}}),
            Json({{"ok", true}, {"turnId", turn_id}}));
  const Json completed = adapter.next(test::notification_is("turn/completed"));
  EXPECT_EQ(completed["payload"]["params"]["status"], "interrupted");
  EXPECT_TRUE(server.wait_request(request_is("POST", "/session/ses_1/abort")));
  EXPECT_TRUE(server.wait_request(request_is("POST", "/session/ses_1/abort")))
      << "both the interrupt and the turn's task ask for the abort";

  // The same turn interrupted again is no longer active, which gives ok false with a warning
  // instead of an error.
  EXPECT_EQ(adapter.ok("turn/interrupt", {{"turnId", turn_id}}),
            Json({{"ok", false}, {"turnId", turn_id}, {"warning", "turn not active"}}));
  // By thread alone, once no turn is active, the call fails with this message.
  auto nothing = adapter.call("turn/interrupt", {{"threadId", "t1"}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "turnId or threadId required");
  // The interrupted turn no longer holds the thread, so a new turn can start on it.
  EXPECT_TRUE(adapter.ok("turn/start", turn_params("t1", "next")).contains("turnId"))
      << "the thread is free again";
}

// Each answer is mapped to OpenCode's reply word. acceptForSession becomes always and accept
// becomes once. Decline, cancel, a null answer and an error answer all become reject.
TEST(OpenCodeAdapter, PermissionPromptsAreAnsweredWithTheServersWordsDenyingByDefault) {
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  struct Case {
    Json answer;
    const char* reply;
  };
  const Case cases[] = {
      {{{"decision", "acceptForSession"}}, "always"},
      {{{"decision", "accept"}}, "once"},
      {{{"decision", "decline"}}, "reject"},
      {{{"decision", "cancel"}}, "reject"},
      {Json(nullptr), "reject"},
      {{{"error", {{"message", "the user went away"}}}}, "reject"},
  };
  // Each case uses a new thread, so the n-th case gets session ses_n and permission per_n from the
  // server.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    const std::string thread_id = "thread-" + std::to_string(++n);
    const std::string turn_id = adapter.ok("turn/start", turn_params(thread_id, "[ask]"))["turnId"];
    const Json asked = adapter.next(test::kind_is("server_request"));
    // The prompt is a server_request with no provider field. It carries the session, permission,
    // thread and turn, plus the server's event with the asked permission.
    EXPECT_FALSE(asked.contains("provider"));
    const Json& payload = asked["payload"];
    EXPECT_EQ(payload["method"], "opencode/permission");
    const std::string session = "ses_" + std::to_string(n);
    const std::string permission = "per_" + std::to_string(n);
    EXPECT_EQ(payload["params"]["sessionId"], session);
    EXPECT_EQ(payload["params"]["permissionId"], permission);
    EXPECT_EQ(payload["params"]["threadId"], thread_id);
    EXPECT_EQ(payload["params"]["turnId"], turn_id);
    EXPECT_EQ(payload["params"]["event"]["permission"], "bash");

    adapter.respond(payload["id"].get<std::uint64_t>(), c.answer);
    auto replied = server.wait_request(
        request_is("POST", "/session/" + session + "/permissions/" + permission));
    ASSERT_TRUE(replied);
    EXPECT_EQ((*replied)["json"], Json({{"response", c.reply}}));
    const std::vector<Json> rest = adapter.until(test::notification_is("turn/completed"));
    ASSERT_FALSE(rest.empty());
    // Whatever the reply, the turn completes with 200 OK.
    EXPECT_EQ(rest.back()["payload"]["params"]["status"], "200 OK");
  }
  const std::size_t before = server.requests().size();
  // Answering an id that was never asked posts nothing.
  adapter.respond(999, {{"decision", "accept"}});
  EXPECT_EQ(server.requests().size(), before) << "an unknown prompt sends nothing";
}

TEST(OpenCodeAdapter, APromptWhoseAnswerCannotBeDeliveredStaysAnswerable) {
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  adapter.ok("turn/start", turn_params("t1", "[ask]"));
  const Json asked = adapter.next(test::kind_is("server_request"));
  const std::uint64_t id = asked["payload"]["id"];
  const std::string path = "/session/ses_1/permissions/per_1";

  // The server answers the permission path with 503. The reply then fails and is reported with the
  // thread and turn of the prompt.
  server.command({{"cmd", "status"}, {"path", path}, {"status", 503}});
  adapter.respond(id, {{"decision", "accept"}});
  const Json failed = adapter.next(test::notification_is("opencode/error"));
  EXPECT_EQ(failed["payload"]["params"],
            Json({{"message", "opencode permission reply failed: 503 Service Unavailable"},
                  {"threadId", "t1"},
                  {"turnId", asked["payload"]["params"]["turnId"]}}));

  // A null status clears the override. Answering the same prompt id again then delivers the reply,
  // and the turn completes.
  server.command({{"cmd", "status"}, {"path", path}, {"status", nullptr}});
  adapter.respond(id, {{"decision", "accept"}});
  const Json completed = adapter.next(test::notification_is("turn/completed"));
  EXPECT_EQ(completed["payload"]["params"]["status"], "200 OK");
  // Both lookups expect the answer once, so the prompt stays answerable after the failed post.
  EXPECT_EQ(server.wait_request(request_is("POST", path)).value_or(Json())["json"],
            Json({{"response", "once"}}));
  auto delivered = server.wait_request(request_is("POST", path));
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["json"], Json({{"response", "once"}}));
}

TEST(OpenCodeAdapter, OnlyPermissionAsksBecomePromptsEachOnceWhicheverFormTheStreamUses) {
  // Runs once with events wrapped in envelopes and once with bare events (--unwrapped). The
  // results must be the same.
  for (const bool unwrapped : {false, true}) {
    SCOPED_TRACE(unwrapped ? "unwrapped events" : "events in envelopes");
    FakeOpenCodeOptions options;
    if (unwrapped) options.args = {"--unwrapped"};
    FakeOpenCode server(options);
    Adapter adapter(attached_to(server));
    ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")));
    // Waiting for server.connected makes sure the events emitted below reach a connected stream.
    adapter.next(server_event_is("server.connected"));

    const Json ask = {{"type", "permission.asked"},
                      {"properties", {{"id", "per_7"}, {"sessionID", "ses_new"}}}};
    // Five events are emitted: a question, a permission reply, the same permission ask twice, and
    // a marker that bounds what is collected.
    for (const Json& event :
         {Json{{"type", "question.asked"},
               {"properties", {{"id", "que_1"}, {"sessionID", "ses_q"}}}},
          Json{{"type", "permission.replied"},
               {"properties", {{"requestID", "per_0"}, {"sessionID", "ses_q"}}}},
          ask, ask, Json{{"type", "marker"}, {"properties", Json::object()}}}) {
      server.command({{"cmd", "emit"}, {"event", event}});
    }
    const std::vector<Json> seen = adapter.until(server_event_is("marker"));
    int prompts = 0, asks = 0;
    for (const Json& e : seen) {
      if (test::kind_is("server_request")(e)) {
        ++prompts;
        EXPECT_EQ(e["payload"]["params"]["permissionId"], "per_7");
        EXPECT_EQ(e["payload"]["params"]["threadId"], "ses_new")
            << "an unknown session becomes a thread of its own";
        EXPECT_FALSE(e["payload"]["params"].contains("turnId"));
      }
      if (server_event_is("permission.asked")(e)) ++asks;
    }
    // Only one prompt comes from the two identical asks, and none from the question or the reply.
    // Both asks are still published as server events.
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(asks, 2) << "every announcement is still published";
    // The prompt's session, which no thread knew, became a thread named after the session.
    EXPECT_EQ(adapter.ok("thread/read", {{"threadId", "ses_new"}})["sessionId"], "ses_new");
  }
}

TEST(OpenCodeAdapter, TheStreamComesBackAndPromptsAskedMeanwhileAreReadAgain) {
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")));
  // On connecting, the adapter reads the stream and then the pending permissions.
  ASSERT_TRUE(server.wait_request(request_is("GET", "/permission")));

  // A permission pending on the server without any event. Dropping the stream makes the adapter
  // reconnect and read /permission again, and that read finds it.
  server.command(
      {{"cmd", "pending"},
       {"permission", {{"id", "per_lost"}, {"sessionID", "ses_9"}, {"permission", "edit"}}}});
  server.command({{"cmd", "drop"}});
  ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")));
  const Json asked = adapter.next(test::kind_is("server_request"));
  EXPECT_EQ(asked["payload"]["params"]["permissionId"], "per_lost");
  EXPECT_EQ(asked["payload"]["params"]["event"]["permission"], "edit");

  // A second reconnect reads the same pending permission again. It must not be prompted a second
  // time, which the marker bounds.
  server.command({{"cmd", "drop"}});
  ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")));
  server.command(
      {{"cmd", "emit"}, {"event", {{"type", "marker"}, {"properties", Json::object()}}}});
  for (const Json& e : adapter.until(server_event_is("marker"))) {
    EXPECT_FALSE(test::kind_is("server_request")(e)) << "a prompt is forwarded once: " << e.dump();
  }
}

TEST(OpenCodeAdapter, AnOverLongLineOfTheStreamIsDroppedAndReportedAndTheStreamGoesOn) {
  FakeOpenCode server;
  Adapter adapter(attached_to(server));
  ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")));
  adapter.next(server_event_is("server.connected"));
  // A data line longer than kMaxEventBytes, sent in two writes: the oversized line, then the blank
  // line that ends the event.
  server.command({{"cmd", "raw"}, {"text", "data: " + std::string(kMaxEventBytes, 'x')}});
  server.command({{"cmd", "raw"}, {"text", "\n\n"}});
  server.command(
      {{"cmd", "emit"}, {"event", {{"type", "marker"}, {"properties", Json::object()}}}});
  int reports = 0;
  // Exactly one error is reported for the dropped line. The marker after it still arrives, so the
  // stream goes on.
  for (const Json& e : adapter.until(server_event_is("marker"))) {
    if (!test::notification_is("opencode/error")(e)) continue;
    EXPECT_EQ(e["payload"]["params"]["message"],
              "opencode event dropped: a line is longer than the limit of 16777216 bytes");
    ++reports;
  }
  EXPECT_EQ(reports, 1);
}

TEST(OpenCodeAdapter, AStreamThatFallsSilentIsReconnected) {
  FakeOpenCodeOptions options;
  // Heartbeats are turned off and the idle limit is 300 ms. A second GET /global/event shows the
  // silent stream was dropped and reopened.
  options.args = {"--heartbeat-ms", "0"};
  FakeOpenCode server(options);
  OpenCodeSettings settings = attached_to(server);
  settings.stream_idle_limit = 300ms;
  Adapter adapter(settings);
  ASSERT_TRUE(server.wait_request(request_is("GET", "/global/event")));
  EXPECT_TRUE(server.wait_request(request_is("GET", "/global/event")))
      << "a stream without heartbeats is given up and opened again";
}

TEST(OpenCodeAdapter, AnUnauthorizedStreamIsReported) {
  FakeOpenCodeOptions options;
  options.env = {{"OPENCODE_SERVER_PASSWORD", "right"}};
  FakeOpenCode server(options);
  OpenCodeSettings settings = attached_to(server);
  settings.password = "wrong";
  Adapter adapter(settings);
  // An error not tied to a turn carries "-" as both thread and turn.
  const Json error = adapter.next(test::notification_is("opencode/error"));
  EXPECT_EQ(
      error["payload"]["params"],
      Json({{"message", "opencode server unauthorized"}, {"threadId", "-"}, {"turnId", "-"}}));
}

// ---------------------------------------------------------------------------------------------
// The adapter starting its own server: a wrapper around the fake that records how it was run.

class StartedServer : public ::testing::Test {
 protected:
  /// An executable that records its arguments and password (a line each per start), then
  /// runs `script`.
  std::string wrapper(const std::string& script) {
    // A shell script at bin/opencode. Each start appends its arguments to "args" and the password
    // variable to "password", then runs script. Mode 0755 makes it executable.
    const auto path = dir_.write("bin/opencode",
                                 "#!/bin/sh\n"
                                 "echo \"$@\" >> \"" +
                                     (dir_.path() / "args").string() +
                                     "\"\n"
                                     "echo \"$OPENCODE_SERVER_PASSWORD\" >> \"" +
                                     (dir_.path() / "password").string() + "\"\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  /// The fake, with its requests recorded in "requests" and leaving those of its first
  /// `deaf_ms` unanswered.
  std::string fake_server(int deaf_ms = 1500) {
    // Writes the shell's pid, then exec replaces the shell with node under that same pid. Killing
    // the pid from the file therefore kills the server. --no-commands, --deaf-ms and --record are
    // passed to the script after the adapter's own arguments.
    return wrapper("echo $$ > \"" + (dir_.path() / "pid").string() + "\"\nexec node \"" +
                   kFakeServer + "\" \"$@\" --no-commands --deaf-ms " + std::to_string(deaf_ms) +
                   " --record \"" + (dir_.path() / "requests").string() + "\"");
  }
  std::string file(const char* name) { return test::read_file(dir_.path() / name); }
  // One JSON object per line of the recorded requests file.
  std::vector<Json> recorded() {
    std::vector<Json> out;
    std::ifstream in(dir_.path() / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  test::TempDir dir_;
};

// The adapter starts the wrapper with "serve --port N" and passes the password through the
// environment.
TEST_F(StartedServer, TheServerGetsItsPortAndPasswordAndIsWaitedForAndStopped) {
  const std::uint16_t port = free_port();
  OpenCodeSettings settings;
  settings.bin = fake_server();
  settings.port = port;
  settings.password = "pw";
  {
    Adapter adapter(settings);
    EXPECT_EQ(file("args"), "serve --port " + std::to_string(port) + "\n");
    EXPECT_EQ(file("password"), "pw\n");
    EXPECT_EQ(adapter.ok("thread/read", {{"threadId", "t1"}})["sessionId"], "ses_1");

    const std::vector<Json> requests = recorded();
    // The server ignores requests for its first 1500 ms. The first probe of /session comes before
    // that, and at least two probes show that an unanswered one is abandoned and retried.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests.front()["path"], "/session");
    EXPECT_LT(requests.front()["at"].get<double>(), 1500) << "the first probe was sent early";
    int probes = 0;
    for (const Json& r : requests) {
      if (r["method"] == "GET" && r["path"] == "/session") ++probes;
    }
    EXPECT_GE(probes, 2) << "an unanswered probe gives up and another follows";
  }
  // After the adapter is destroyed, connecting to the port must fail, which shows the started
  // server was stopped.
  EXPECT_TRUE(test::wait_until([&] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return ec.failed();
  })) << "the started server is stopped with its client";
}

// Another server already holds the port. The adapter reports the conflict and does not run the
// wrapper.
TEST_F(StartedServer, APortTakenByAnotherProgramGetsNothingAndTurnsFailClearly) {
  FakeOpenCode other;
  OpenCodeSettings settings;
  settings.bin = fake_server();
  settings.port = static_cast<std::uint16_t>(other.port());
  Adapter adapter(settings);
  const std::string taken =
      "127.0.0.1:" + std::to_string(other.port()) + " is already in use by another program";
  adapter.next(error_is("failed to start opencode server: " + taken));

  // Calls that need the server fail with the start error; thread/list instead returns an empty
  // list.
  auto turn = adapter.call("turn/start", turn_params("t1", "my secret prompt"));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().message(), "opencode server failed: " + taken);
  auto read = adapter.call("thread/read", {{"threadId", "t2"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "opencode server failed: " + taken);
  EXPECT_EQ(adapter.ok("thread/list", Json::object()), Json({{"threads", Json::array()}}));
  // After 1500 ms, the other server must still have received nothing, and the absent "args" file
  // shows the wrapper never ran.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(other.requests().empty()) << "the other program is sent nothing";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "args")) << "no server was started";
}

// With no configured password, each start gets a new one. Each is 64 lowercase hex characters,
// passed only through the environment, never on the command line.
TEST_F(StartedServer, WithoutAConfiguredPasswordEachStartGetsANewOneThatStrangersLack) {
  const std::uint16_t port = free_port();
  OpenCodeSettings settings;
  settings.bin = fake_server(0);
  settings.port = port;
  settings.restart_delay = 50ms;
  Adapter adapter(settings);
  EXPECT_EQ(adapter.ok("thread/read", {{"threadId", "t1"}})["sessionId"], "ses_1")
      << "the adapter's requests carry the password";
  // session_status makes a request without the password, which the server refuses with 401.
  EXPECT_EQ(session_status(port), 401u) << "a client without the password is refused";
  EXPECT_EQ(file("args"), "serve --port " + std::to_string(port) + "\n")
      << "the password is not on the command line";

  ::kill(std::stoi(file("pid")), SIGKILL);
  // Killing the server leads to a restart after restart_delay, announced as opencode/server.
  adapter.next(test::notification_is("opencode/server"));
  EXPECT_EQ(session_status(port), 401u) << "a client without the password is refused";
  EXPECT_EQ(adapter.ok("thread/read", {{"threadId", "t2"}})["sessionId"], "ses_1")
      << "the new server is reached with its own password";
  const std::vector<std::string> passwords = test::read_lines(dir_.path() / "password");
  ASSERT_EQ(passwords.size(), 2u);
  for (const std::string& password : passwords) {
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{64}"))) << password;
  }
  EXPECT_NE(passwords[0], passwords[1]);
}

// A server killed during a turn fails that turn with the exit reason. The adapter reports the
// restart with its delay, then reports that the server started again, and seen ends with that
// notice.
TEST_F(StartedServer, AServerThatExitsIsStartedAgainAndTheTurnsItRanFail) {
  OpenCodeSettings settings;
  settings.bin = fake_server(0);
  settings.port = free_port();
  settings.restart_delay = 50ms;
  Adapter adapter(settings);
  adapter.next(server_event_is("server.connected"));
  const std::string turn = adapter.ok("turn/start", turn_params("t1", "[hang]"))["turnId"];
  ASSERT_TRUE(adapter.ok("thread/read", {{"threadId", "t1"}}).is_object());

  ::kill(std::stoi(file("pid")), SIGKILL);
  const std::vector<Json> seen = adapter.until(test::notification_is("opencode/server"));
  std::vector<std::string> errors;
  std::string status;
  for (const Json& e : seen) {
    const Json& params = e["payload"]["params"];
    if (test::notification_is("opencode/error")(e)) errors.push_back(params["message"]);
    if (test::notification_is("turn/completed")(e)) status = params["status"];
  }
  EXPECT_EQ(status, "error: opencode server failed: exited: signal: 9 (SIGKILL)");
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "opencode server exited: signal: 9 (SIGKILL); starting it again in 50 ms"),
            errors.end())
      << Json(errors).dump();
  EXPECT_EQ(seen.back()["payload"]["params"]["message"], "opencode server started again");

  // The new server's stream connects, and a new turn completes on it. "args" has two lines, one
  // per start.
  adapter.next(server_event_is("server.connected"));  // the stream follows the new server
  const std::string next = adapter.ok("turn/start", turn_params("t1", "hello"))["turnId"];
  const Json completed = adapter.next(test::notification_is("turn/completed"));
  EXPECT_EQ(completed["payload"]["params"]["turnId"], next);
  EXPECT_EQ(completed["payload"]["params"]["status"], "200 OK");
  EXPECT_EQ(test::read_lines(dir_.path() / "args").size(), 2u);
}

// The wrapper exits at once. Waits between starts double from restart_delay: 20, 40, 80, 160 ms.
// After the fifth start within 10 minutes, the adapter stops trying.
TEST_F(StartedServer, AServerThatKeepsExitingIsStartedFiveTimesWithGrowingWaitsThenGivenUp) {
  OpenCodeSettings settings;
  settings.bin = wrapper("exit 3");
  settings.port = free_port();
  settings.restart_delay = 20ms;
  Adapter adapter(settings);
  const std::string exited =
      "failed to start opencode server: exited during start-up: exit status: 3";
  for (const char* wait : {"20 ms", "40 ms", "80 ms", "160 ms"}) {
    adapter.next(error_is(exited + "; starting it again in " + wait));
  }
  adapter.next(
      error_is(exited + "; it was started 5 times in 10 minutes and is not started again"));
  // Five lines in "args" mean five starts. Turns then fail with the last exit, and 300 ms later
  // there is still no sixth start.
  EXPECT_EQ(test::read_lines(dir_.path() / "args").size(), 5u);
  auto turn = adapter.call("turn/start", turn_params("t1", "hello"));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().message(),
            "opencode server failed: exited during start-up: exit status: 3");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(test::read_lines(dir_.path() / "args").size(), 5u) << "not started a sixth time";
}

// A path with no program. The start error is reported, and turns fail with the same prefix.
TEST_F(StartedServer, AProgramThatCannotBeStartedIsReported) {
  OpenCodeSettings settings;
  settings.bin = (dir_.path() / "missing-opencode").string();
  settings.port = free_port();
  Adapter adapter(settings);
  const Json error = adapter.next(test::notification_is("opencode/error"));
  const std::string message = error["payload"]["params"]["message"];
  EXPECT_TRUE(message.starts_with("failed to start opencode server: ")) << message;
  auto turn = adapter.call("turn/start", turn_params("t1", "hello"));
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().message().starts_with("opencode server failed: "))
      << turn.error().message();
}

}  // namespace
}  // namespace zorvane::provider::opencode::testing
