/*
 * Tests CodexClient against a fake app-server script, which reads its behaviour from a fake.json
 * in a temporary CODEX_HOME. Each test runs one coroutine under run_async and starts a client with
 * start_fake. It then calls "fake/…" control methods to learn what the fake read (received,
 * stats), to hold and release answers, or to make it emit lines, write to stderr, close a stream,
 * exit or be killed. Events from subscribe() are read with deadlines through next_event and
 * events_until. Two parameterised suites cover the model chosen for turn/start and death by
 * signal. The last test wires output_handlers to a LineChild directly, to inject a failure into
 * the reader.
 */
#include "provider/codex/client/codex_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "provider/codex/client/output.hpp"
#include "provider/codex/client/pending.hpp"
#include "provider/codex/codex.hpp"
#include "provider/codex/messages.hpp"
#include "runtime/console.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::codex {
namespace {

namespace asio = boost::asio;
using namespace zorvane::test;
using zorvane::test::TempDir;

// ZV_SOURCE_DIR is a string literal, so the path is joined at compile time.
const std::string kFake = ZV_SOURCE_DIR "/tests/fakes/codex_app_server/fake_app_server.js";

/// A CODEX_HOME whose fake.json tells the fake app-server how to behave.
struct FakeHome {
  explicit FakeHome(const Json& options = Json::object()) {
    // The fake reads fake.json from its CODEX_HOME; with the default empty object it takes no
    // special behaviour.
    dir.write("fake.json", options.dump());
  }
  std::string path() const { return dir.path().string(); }
  TempDir dir;
};

// On a spawn failure, records the error and returns nullptr; every caller follows with
// CO_ASSERT_TRUE(client).
asio::awaitable<std::shared_ptr<CodexClient>> start_fake(
    asio::any_io_executor ex, const FakeHome& home,
    std::optional<std::string> model = std::nullopt) {
  CodexSettings options{kFake, home.path(), std::move(model)};
  auto client = co_await CodexClient::spawn(ex, std::move(options));
  if (!client.ok()) {
    ADD_FAILURE() << "start failed: " << client.error().message();
    co_return nullptr;
  }
  co_return std::move(*client);
}

/// Every line the fake app-server has read so far.
asio::awaitable<std::vector<std::string>> lines_received(CodexClient& client) {
  auto r = co_await client.call("fake/received", Json::object());
  std::vector<std::string> lines;
  // A failed call leaves the list empty, so the callers' size checks fail instead of a JSON access
  // throwing.
  if (r.ok()) lines = (*r)["result"]["lines"].get<std::vector<std::string>>();
  co_return lines;
}

/// Reads events until both "codex_stdout_closed" and "codex_exit" (in either order) have
/// arrived; returns the exit status, or nullopt when one of them never came.
asio::awaitable<std::optional<std::string>> end_of_app_server(EventReceiver& events) {
  bool closed = false;
  std::optional<std::string> status;
  // Loops until both events are seen, whichever comes first. A missing event ends the wait through
  // next_event's deadline, which returns nullopt.
  while (!closed || !status) {
    std::optional<Json> event = co_await next_event(events);
    if (!event) co_return std::nullopt;
    if (kind_is("codex_stdout_closed")(*event)) {
      EXPECT_EQ(*event, (Json{{"kind", "codex_stdout_closed"}}));
      closed = true;
    }
    if (kind_is("codex_exit")(*event)) {
      // The exit event may hold only "kind" and "status".
      EXPECT_EQ(event->size(), 2u) << *event;
      status = event->value("status", "");
    }
  }
  co_return status;
}

TEST(CodexClient, HandshakeWritesInitializeThenInitializedAndSetsCodexHome) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    const std::vector<std::string> lines = co_await lines_received(*client);
    CO_ASSERT_TRUE(lines.size() >= 2);
    // The first two lines the fake read are the handshake: initialize with id 1 and the client
    // info, then the initialized notification. Both are compact JSON with sorted keys.
    EXPECT_EQ(
        lines[0],
        R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"codex_web_bridge","title":"zorvane","version":"0.1.0"}}})");
    EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");

    auto again = co_await client->call("initialize", Json::object());
    CO_ASSERT_TRUE(again.ok());
    // The fake echoes its own environment and arguments, which shows the client set CODEX_HOME and
    // passed the single argument app-server.
    EXPECT_EQ((*again)["result"]["codexHome"], home.path());
    EXPECT_EQ((*again)["result"]["argv"], Json::array({"app-server"}));
  });
}

// An error answer to initialize still lets the client start; only the absence of any answer fails
// the handshake (see the exitAtStart test).
TEST(CodexClient, StartSucceedsWhenInitializeIsAnsweredWithAnError) {
  FakeHome home(Json{{"initializeError", true}});
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    CodexSettings options{kFake, home.path(), std::nullopt};
    auto client = co_await CodexClient::spawn(ex, std::move(options));
    EXPECT_TRUE(client.ok());
  });
}

TEST(CodexClient, StartFailsWhenTheProgramCannotRun) {
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    CodexSettings settings{"/nonexistent/codex", std::nullopt, std::nullopt};
    auto client = co_await create_client(ex, std::move(settings));
    CO_ASSERT_TRUE(!client.ok());
    // The report holds the message, the OS error as its cause, and a hint naming --codex-bin and
    // CODEX_BIN.
    EXPECT_EQ(client.error().report(),
              "cannot start the Codex app-server \"/nonexistent/codex\"\n\n"
              "Caused by:\n    No such file or directory (os error 2)\n\n"
              "hint: install the Codex CLI, or give the path of its program with --codex-bin or "
              "CODEX_BIN");
  });
}

// The fake exits before answering initialize. The handshake fails, and its only cause is the
// pending call's "response dropped".
TEST(CodexClient, StartFailsWithResponseDroppedWhenTheAppServerExitsBeforeAnswering) {
  FakeHome home(Json{{"exitAtStart", 3}});
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    CodexSettings settings{kFake, home.path(), std::nullopt};
    auto client = co_await create_client(ex, std::move(settings));
    CO_ASSERT_TRUE(!client.ok());
    EXPECT_EQ(client.error().message(),
              "the Codex app-server \"" + kFake + "\" failed its handshake");
    EXPECT_EQ(client.error().causes(), std::vector<std::string>{"response dropped"});
  });
}

TEST(CodexClient, CallCompletesWithTheWholeResponseAndWritesOneCompactSortedLine) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    const Json params{{"z", 1}, {"a", Json::array()}, {"m", "\xe6\x97\xa5"}};
    auto r = co_await client->call("thread/list", params);
    CO_ASSERT_TRUE(r.ok());
    CO_ASSERT_TRUE(r->is_object());
    // The id is read from the answer, because the client numbers requests itself and the handshake
    // has used some ids already.
    const std::uint64_t id = (*r)["id"].get<std::uint64_t>();
    EXPECT_EQ((*r)["result"]["raw"],
              R"({"id":)" + std::to_string(id) +
                  R"(,"method":"thread/list","params":{"a":[],"m":"日","z":1}})");
    EXPECT_EQ((*r)["result"]["echo"]["method"], "thread/list");

    // Null params are sent as null, not replaced by an empty object.
    auto null_params = co_await client->call("thread/read", Json());
    CO_ASSERT_TRUE(null_params.ok());
    EXPECT_EQ((*null_params)["result"]["echo"]["params"], Json());
  });
}

// A JSON-RPC error answer is still an ok Result: the caller gets the whole answer with its "error"
// member and no "result".
TEST(CodexClient, JsonRpcErrorAnswerIsASuccessfulCall) {
  FakeHome home(Json{{"modelListError", true}});
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    auto r = co_await client->call("model/list", Json::object());
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["error"]["message"], "model list unavailable");
    EXPECT_FALSE(r->contains("result"));
  });
}

struct ModelStep {
  std::string method;
  std::string params;  // JSON text
  // The params the fake echoes back for this step, which show what the client added or left alone.
  std::string sent;    // JSON text of the params the app-server received
};

struct ModelCase {
  std::string name;
  std::string fake_options;  // JSON text of fake.json
  std::optional<std::string> configured;
  std::vector<ModelStep> steps;
  // How many model/list requests the fake counted during the whole case.
  int model_list_calls;
};

class ModelChoiceTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelChoiceTest, TurnStartGetsTheExpectedModel) {
  const ModelCase& c = GetParam();
  FakeHome home(Json::parse(c.fake_options));
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home, c.configured);
    CO_ASSERT_TRUE(client);
    for (const ModelStep& step : c.steps) {
      const Json params = Json::parse(step.params);
      auto r = co_await client->call(step.method, params);
      CO_ASSERT_TRUE(r.ok());
      // Each step's params, as the fake received them, must equal the expected text.
      EXPECT_EQ((*r)["result"]["echo"]["params"], Json::parse(step.sent))
          << step.method << " " << step.params;
    }
    const Json none = Json::object();
    // fake/stats tells whether model/list was asked, and how often.
    auto stats = co_await client->call("fake/stats", none);
    CO_ASSERT_TRUE(stats.ok());
    EXPECT_EQ((*stats)["result"]["modelListCalls"], c.model_list_calls);
  });
}

// The cases cover these rules. A configured model is added to turn/start without asking, while
// thread/start is left untouched. A listed default is fetched once and cached (1 call for 2
// turns), and an explicit model is kept. A blank model counts as none. Without a default, the
// first entry's "model" is used. A list with no usable model, or a failed list, sends params
// unchanged and asks again each time (2 calls). Non-object params pass unchanged, with 1 call
// recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelChoiceTest,
    testing::Values(
        ModelCase{"configured_model_used_without_asking",
                  "{}",
                  "cfg-model",
                  {{"turn/start", R"({"threadId":"t"})", R"({"threadId":"t","model":"cfg-model"})"},
                   {"thread/start", R"({})", R"({})"}},
                  0},
        ModelCase{
            "listed_default_is_cached",
            "{}",
            std::nullopt,
            {{"turn/start", R"({"threadId":"t"})", R"({"threadId":"t","model":"fake-default"})"},
             {"turn/start", R"({"threadId":"u"})", R"({"threadId":"u","model":"fake-default"})"}},
            1},
        ModelCase{"explicit_model_sent_unchanged",
                  "{}",
                  std::nullopt,
                  {{"turn/start", R"({"threadId":"t","model":"mine"})",
                    R"({"threadId":"t","model":"mine"})"}},
                  0},
        ModelCase{"blank_model_counts_as_none",
                  "{}",
                  "cfg",
                  {{"turn/start", R"({"model":"   "})", R"({"model":"cfg"})"}},
                  0},
        ModelCase{"first_entry_without_default",
                  R"({"modelList":{"data":[{"model":"only-model"},{"id":"b"}]}})",
                  std::nullopt,
                  {{"turn/start", R"({})", R"({"model":"only-model"})"}},
                  1},
        ModelCase{"no_usable_model_asks_every_time",
                  R"({"modelList":"gpt"})",
                  std::nullopt,
                  {{"turn/start", R"({"threadId":"t"})", R"({"threadId":"t"})"},
                   {"turn/start", R"({"threadId":"t"})", R"({"threadId":"t"})"}},
                  2},
        ModelCase{
            "failed_model_list_sends_unchanged",
            R"({"modelListError":true})",
            std::nullopt,
            {{"turn/start", R"({"threadId":"t"})", R"({"threadId":"t"})"},
             {"turn/start", R"({"threadId":"t","model":""})", R"({"threadId":"t","model":""})"}},
            2},
        ModelCase{"non_object_params_unchanged",
                  "{}",
                  std::nullopt,
                  {{"turn/start", "null", "null"}, {"turn/start", "[1]", "[1]"}},
                  1}),
    [](const auto& info) { return info.param.name; });

// Sixteen held calls are answered latest first. Each must still get the answer that echoes its own
// n, which shows answers are matched by id and not by order.
TEST(CodexClient, ConcurrentCallsAreMatchedByIdWhenAnsweredOutOfOrder) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    constexpr int kCalls = 16;
    std::vector<Pending<Result<Json>>> held;
    for (int i = 0; i < kCalls; ++i) {
      const Json n{{"n", i}};
      held.push_back(start(ex, client->call("fake/hold", n)));
    }
    // The fake answers held requests latest first once released; release only after all arrived.
    for (;;) {
      // Polls what the fake has read until all 16 holds have arrived; a release sent earlier would
      // miss some of them.
      const auto lines = co_await lines_received(*client);
      const auto holds = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("fake/hold") != std::string::npos;
      });
      if (holds == kCalls) break;
    }
    auto released = co_await client->call("fake/release", Json::object());
    CO_ASSERT_TRUE(released.ok());
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kCalls; ++i) {
      Result<Json> r = co_await held[i].get();
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ((*r)["result"]["released"], (Json{{"n", i}}));
      ids.push_back((*r)["id"].get<std::uint64_t>());
    }
    // After sorting, adjacent_find finds any repeated id.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids must be unique";
  });
}

TEST(CodexClient, NotifyAndRespondWriteTheirShapes) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    const Json ping{{"b", 2}, {"a", 1}};
    const Json accept{{"decision", "accept"}};
    const Json denied{{"error", {{"message", "denied"}}}};
    EXPECT_TRUE((co_await client->notify("thread/ping", ping)).ok());
    EXPECT_TRUE((co_await client->respond(41, accept)).ok());
    EXPECT_TRUE((co_await client->respond(18446744073709551615ull, denied)).ok());
    const auto lines = co_await lines_received(*client);
    CO_ASSERT_TRUE(lines.size() >= 5);
    // lines[0] and lines[1] are the handshake. Notify writes sorted params and no id. Respond puts
    // its payload under "result" even when that payload holds an "error" member. The largest
    // uint64 id is written in full.
    EXPECT_EQ(lines[2], R"({"method":"thread/ping","params":{"a":1,"b":2}})");
    EXPECT_EQ(lines[3], R"({"id":41,"result":{"decision":"accept"}})");
    EXPECT_EQ(lines[4], R"({"id":18446744073709551615,"result":{"error":{"message":"denied"}}})");
  });
}

TEST(CodexClient, OutputLinesBecomeEventsAndReadingGoesOnAfterBadLines) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    const Json server_request = Json::parse(
        R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})");
    const Json negative_id = Json::parse(R"({"id":-1,"method":"thread/x","params":{}})");
    const Json neither = Json::parse(R"({"params":{"a":1}})");
    const Json orphan = Json::parse(R"({"id":987654,"result":{"late":true}})");
    const Json array = Json::parse("[1,2]");
    const Json last = Json::parse(R"({"method":"after/bad","params":{"ok":true}})");
    // The messages cover, in order: an id with a method (a server request), a negative id with a
    // method (a notification), neither id nor method, an answer that no call waits for, and a
    // non-object. The raw lines are one that is only spaces, one ending in CR, and text that is
    // not JSON.
    const Json emit{{"messages", {server_request, negative_id, neither, orphan, array}},
                    {"raw", {"   ", "{\"method\":\"crlf\",\"params\":{}}\r", "not json{"}},
                    // {"method":"a<0xff>b"}
                    {"rawBase64", {"eyJtZXRob2QiOiJh/2IifQ=="}}};
    auto emitted = co_await client->call("fake/emit", emit);
    CO_ASSERT_TRUE(emitted.ok());
    const Json emit_last{{"messages", {last}}};
    // A separate emit makes "after/bad" arrive last, so reaching it shows reading went on past
    // every bad line.
    auto tail = co_await client->call("fake/emit", emit_last);
    CO_ASSERT_TRUE(tail.ok());

    const std::vector<Json> seen = co_await events_until(events, notification_is("after/bad"));
    // Ten lines give 9 events: the line of spaces produces none.
    CO_ASSERT_TRUE(seen.size() == 9);
    EXPECT_EQ(seen[0], (Json{{"kind", "server_request"}, {"payload", server_request}}));
    EXPECT_EQ(seen[1], (Json{{"kind", "notify"}, {"payload", negative_id}}));
    EXPECT_EQ(seen[2], (Json{{"kind", "unknown"}, {"payload", neither}}));
    EXPECT_EQ(seen[3], (Json{{"kind", "orphan_response"}, {"payload", orphan}}));
    EXPECT_EQ(seen[4], (Json{{"kind", "unknown"}, {"payload", array}}));
    // The trailing CR is stripped before parsing.
    EXPECT_EQ(seen[5], (Json{{"kind", "notify"},
                             {"payload", {{"method", "crlf"}, {"params", Json::object()}}}}));
    EXPECT_EQ(seen[6]["kind"], "parse_error");
    EXPECT_EQ(seen[6]["raw"], "not json{");
    EXPECT_NE(seen[6]["error"].get<std::string>().find("parse error"), std::string::npos)
        << seen[6];
    EXPECT_EQ(seen[7]["kind"], "parse_error");
    // The invalid byte is replaced in raw, and the error says the line is not UTF-8.
    EXPECT_EQ(seen[7]["raw"],
              "{\"method\":\"a\xef\xbf\xbd"
              "b\"}");
    EXPECT_EQ(seen[7]["error"], "line is not valid UTF-8");
    EXPECT_EQ(seen[8], (Json{{"kind", "notify"}, {"payload", last}}));
  });
}

TEST(CodexClient, StderrLinesAreCleanedFilteredShownAndPublished) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    // Capture starts before the fake writes, so that what the client echoes to the console is
    // caught.
    testing::internal::CaptureStderr();
    // The lines hold: colour codes around text, a state-db discrepancy warning, escapes around
    // spaces only, a rollout fallback notice, an empty line, and a title escape before "marker".
    const Json lines{
        {"lines",
         {"\x1b[31mred word\x1b[0m", "2026 WARN state db record_discrepancy: a != b",
          "\x1b[2m  \x1b[0m", "Falling back on rollout system", "", "\x1b]0;title\x07marker"}}};
    auto r = co_await client->call("fake/stderr", lines);
    CO_ASSERT_TRUE(r.ok());
    const std::vector<Json> seen = co_await events_until(events, [](const Json& e) {
      return e.value("kind", "") == "codex_stderr" && e.value("line", "") == "marker";
    });
    // Flushed so that the console output reaches the captured stream before it is read.
    runtime::flush_console();
    const std::string shown = testing::internal::GetCapturedStderr();
    // Only two events come out. The escapes are removed, and the warning, the fallback notice and
    // the lines left blank are dropped.
    CO_ASSERT_TRUE(seen.size() == 2);
    EXPECT_EQ(seen[0], (Json{{"kind", "codex_stderr"}, {"line", "red word"}}));
    EXPECT_EQ(seen[1], (Json{{"kind", "codex_stderr"}, {"line", "marker"}}));
    EXPECT_NE(shown.find("red word\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("marker\n"), std::string::npos) << shown;
    // The filtered warning and every escape byte are kept off the console too.
    EXPECT_EQ(shown.find("record_discrepancy"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b"), std::string::npos) << shown;
  });
}

TEST(CodexClient, ExitWithACodeFailsWaitingAndLaterRequestsAndReportsTheStatus) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    auto waiting = start(ex, client->call("fake/hold", Json::object()));
    const Json exit_code{{"code", 3}};
    // The exit request itself gets no answer. Both it and the earlier held call fail with
    // "response dropped".
    auto exited = co_await client->call("fake/exit", exit_code);
    CO_ASSERT_TRUE(!exited.ok());
    EXPECT_EQ(exited.error().message(), "response dropped");
    Result<Json> held = co_await waiting.get();
    CO_ASSERT_TRUE(!held.ok());
    EXPECT_EQ(held.error().message(), "response dropped");

    EXPECT_EQ(co_await end_of_app_server(events), "exit status: 3");

    // After the exit, calls fail at once with the same error, while notify and respond fail
    // because writing to the exited process fails.
    auto later = co_await client->call("thread/list", Json::object());
    CO_ASSERT_TRUE(!later.ok());
    EXPECT_EQ(later.error().message(), "response dropped");
    auto note = co_await client->notify("initialized", Json::object());
    EXPECT_FALSE(note.ok()) << "writing to an app-server that has exited must fail";
    auto answer = co_await client->respond(5, Json::object());
    EXPECT_FALSE(answer.ok());
  });
}

struct SignalCase {
  std::string signal;
  std::string status;
};

class KilledBySignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(KilledBySignalTest, ReportsTheSignalAndFailsTheRequest) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    const Json signal{{"signal", GetParam().signal}};
    auto killed = co_await client->call("fake/kill", signal);
    CO_ASSERT_TRUE(!killed.ok());
    EXPECT_EQ(killed.error().message(), "response dropped");
    // The status names the signal number and name.
    EXPECT_EQ(co_await end_of_app_server(events), GetParam().status);
  });
}

// Each case is named after its signal.
INSTANTIATE_TEST_SUITE_P(Signals, KilledBySignalTest,
                         testing::Values(SignalCase{"SIGKILL", "signal: 9 (SIGKILL)"},
                                         SignalCase{"SIGTERM", "signal: 15 (SIGTERM)"}),
                         [](const auto& info) { return info.param.signal; });

// With only the fake's stdout closed, waiting and later calls fail with "response dropped". Its
// stdin is still open, so notifications are still written.
TEST(CodexClient, ClosedOutputFailsRequestsAtOnceWhileWritesStillWork) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    auto waiting = start(ex, client->call("fake/hold", Json::object()));
    auto closing = co_await client->call("fake/closeStdout", Json::object());
    CO_ASSERT_TRUE(closing.ok());
    std::vector<Json> seen = co_await events_until(events, kind_is("codex_stdout_closed"));
    CO_ASSERT_TRUE(!seen.empty() && kind_is("codex_stdout_closed")(seen.back()));
    Result<Json> held = co_await waiting.get();
    CO_ASSERT_TRUE(!held.ok());
    EXPECT_EQ(held.error().message(), "response dropped");

    auto later = co_await client->call("thread/list", Json::object());
    CO_ASSERT_TRUE(!later.ok());
    EXPECT_EQ(later.error().message(), "response dropped");
    // The app-server still runs and reads its input.
    EXPECT_TRUE((co_await client->notify("still/there", Json::object())).ok());
  });
}

TEST(CodexClient, WriteFailureIsReturnedAsTheCallsError) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    const Json none = Json::object();
    auto closing = co_await client->call("fake/closeStdin", none);
    CO_ASSERT_TRUE(closing.ok());
    // The app-server no longer reads but its output is still open: the write itself fails.
    auto r = co_await client->call("thread/list", none);
    // Here the call's error is the write error, not "response dropped", because the fake's output
    // is still open.
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_NE(r.error().message().find("Broken pipe"), std::string::npos) << r.error().message();
    auto note = co_await client->notify("initialized", none);
    EXPECT_FALSE(note.ok());
  });
}

TEST(CodexClient, ShutsDownTheAppServerWhenDestroyed) {
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    // Dropping the test's reference destroys the client, which must shut the app-server down so
    // that it exits with status 0.
    client.reset();
    EXPECT_EQ(co_await end_of_app_server(events), "exit status: 0");
  });
}

TEST(CodexClient, CallsBeyondTheBoundAreRefusedAndEndedCallsKeepNothing) {
  using namespace asio::experimental::awaitable_operators;
  FakeHome home;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await start_fake(ex, home);
    CO_ASSERT_TRUE(client);
    // Callers that stop waiting (their deadline passed) leave nothing behind.
    std::vector<Pending<void>> abandoned;
    // Each abandoned call races a 20ms timer. When the timer wins, `||` cancels the call. If
    // cancelled calls kept their places in the pending table, the later held calls would be
    // refused.
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i) {
      abandoned.push_back(start(ex, [client, ex]() -> asio::awaitable<void> {
        asio::steady_timer deadline(ex, std::chrono::milliseconds(20));
        auto held = client->call("fake/hold", Json::object());
        auto timeout = deadline.async_wait(asio::use_awaitable);
        const auto first = co_await (std::move(held) || std::move(timeout));
        EXPECT_EQ(first.index(), 1u);
      }));
    }
    for (auto& call : abandoned) co_await call.get();

    std::vector<Pending<Result<Json>>> held;
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i) {
      const Json n{{"n", i}};
      held.push_back(start(ex, client->call("fake/hold", n)));
    }
    // Once the held calls have registered, every place is taken: the next call is refused.
    std::optional<Error> refusal;
    // start() only schedules the held calls, so pings may succeed until all of them have
    // registered. The loop retries until one is refused, giving up after 1000 tries.
    for (int attempt = 0; attempt < 1000 && !refusal; ++attempt) {
      auto pinged = co_await client->call("fake/ping", Json::object());
      if (!pinged.ok()) refusal = std::move(pinged).error();
    }
    CO_ASSERT_TRUE(refusal.has_value());
    // The refusal message names the bound, 1024.
    EXPECT_EQ(refusal->message(), "too many requests waiting for the app-server (at most 1024)");

    // Released (bypassing the bound), each held call gets its own answer, and then the
    // places are free again.
    const Json release{{"id", 999999999}, {"method", "fake/release"}, {"params", Json::object()}};
    // A call would be refused now, so the release is written as a raw line with an id the client
    // never issued.
    CO_ASSERT_TRUE((co_await client->write_line(release)).ok());
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i) {
      Result<Json> r = co_await held[i].get();
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ((*r)["result"]["released"], (Json{{"n", i}}));
    }
    std::vector<Pending<Result<Json>>> again;
    // A second full set of calls all succeed, which shows answered calls gave their places back.
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i) {
      again.push_back(start(ex, client->call("fake/ping", Json{{"n", i}})));
    }
    for (auto& call : again) {
      Result<Json> r = co_await call.get();
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  });
}

TEST(CodexOutput, AReaderThatDiesEndsTheOutputFailsWaitingRequestsAndSaysWhy) {
  // The Codex output handlers behind a reader that runs out of memory on one line (the
  // failure is injected there): the end of output is published, requests waiting for an
  // answer and later ones fail, and standard error says why.
  auto backend = std::make_shared<Backend>(runtime::make_broadcast<Event>(64));
  // The subscription is taken before any output is routed, so no event is missed.
  EventReceiver events = backend->events.subscribe();
  runtime::LineChildHandlers handlers = output_handlers(backend);
  // Routes each line as usual, but throws std::bad_alloc on the line holding "fake/boom". The line
  // before it still becomes an event.
  handlers.stdout_line = [route = handlers.stdout_line](std::string_view line) {
    if (line.find("fake/boom") != std::string_view::npos) throw std::bad_alloc();
    route(line);
  };
  testing::internal::CaptureStderr();
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    runtime::ProcessCommand command;
    command.program = kFake;
    command.args = {"app-server"};
    auto child = runtime::LineChild::start(ex, command, handlers);
    CO_ASSERT_TRUE(child.ok());
    // Registers a waiter for id 2, which the fake never answers. It can only end by being dropped
    // when the output ends.
    auto waiting = backend->pending.add(2);
    CO_ASSERT_TRUE(waiting.ok());
    const Json emit{
        {"id", 1},
        {"method", "fake/emit"},
        {"params", {{"messages", {{{"method", "before"}}, {{"method", "fake/boom"}}}}}}};
    // Written directly with id 1 through the child, bypassing any client; the fake's answer to it
    // plays no part in the test.
    CO_ASSERT_TRUE((co_await (*child)->write_line(serialize_line(emit))).ok());

    const std::vector<Json> seen = co_await events_until(events, kind_is("codex_stdout_closed"));
    // Only two events come out: the notification before the failure, then the end of output.
    CO_ASSERT_TRUE(seen.size() == 2);
    EXPECT_EQ(seen[0], (Json{{"kind", "notify"}, {"payload", {{"method", "before"}}}}));
    // An empty recv means the waiter was dropped, not answered.
    EXPECT_FALSE((co_await waiting->recv()).has_value());
    auto later = backend->pending.add(3);
    CO_ASSERT_TRUE(!later.ok());
    EXPECT_EQ(later.error().message(), "response dropped");
  });
  // flush_console must report success before the captured stderr is read for the reader's stop
  // message.
  EXPECT_TRUE(runtime::flush_console());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the reader of the standard output of " + kFake + " stopped: std::bad_alloc"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace zorvane::provider::codex
