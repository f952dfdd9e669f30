// The Kimi adapter driven against tests/fakes/kimi_worker/fake_kimi.js, a worker of ours that
// speaks the wire mode, through real processes and pipes.

#include "provider/kimi/client/kimi_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "provider/kimi/kimi.hpp"
#include "runtime/child_environment.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::kimi {
namespace {

namespace asio = boost::asio;
using namespace zorvane::test;

// ZV_SOURCE_DIR is a string macro pasted in front, so the fake is found in the source tree
// wherever the test runs.
const std::string kFake = ZV_SOURCE_DIR "/tests/fakes/kimi_worker/fake_kimi.js";
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

/// The fake worker's configuration file and adapter settings that start the fake with it.
struct FakeKimi {
  // Writes the options as JSON into fake.json inside this object's own temporary directory, which
  // the fake is then pointed at as its config file.
  explicit FakeKimi(const Json& options = Json::object())
      : file(dir.write("fake.json", options.dump())) {}

  // Starts the fake as the program, leaves the two optional fields empty, passes the options file
  // as config file and uses the given event capacity; tests that need more set the optional fields
  // afterwards.
  KimiSettings config(std::size_t capacity = kEventCapacity) const {
    return KimiSettings{kFake, std::nullopt, std::nullopt, file.string(), capacity};
  }

  // Must stay declared before file: members are initialized in declaration order, and file's
  // initializer writes into dir.
  TempDir dir;
  std::filesystem::path file;
};

/// The adapter for `settings`, made on the running task's executor; making it cannot fail.
asio::awaitable<std::shared_ptr<ProviderClient>> make_client(KimiSettings settings) {
  // Takes the running coroutine's executor, so the adapter and its workers run on the same io
  // context as the test.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto client = co_await create_client(ex, std::move(settings));
  co_return *client;
}

Json text_input(const std::string& text) {
  Json input = Json::array();
  input.push_back(Json{{"type", "text"}, {"text", text}});
  return input;
}

/// A prompt that makes the fake run `steps`.
Json script(const Json& steps) {
  // The whole {"script": steps} object is serialized into a single text part, which is the prompt
  // the fake receives.
  return text_input(Json{{"script", steps}}.dump());
}

Json turn_params(const std::string& thread_id, Json input) {
  return Json{{"threadId", thread_id}, {"input", std::move(input)}};
}

/// The params of a notification or server request event; null for other events.
Json params_of(const Json& event) {
  // Events wrap the JSON-RPC message under payload. A missing or non-object payload gives null,
  // and a payload without params gives null through value's default.
  const auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return nullptr;
  return payload->value("params", Json());
}

std::string text_at(const Json& value, const char* key) {
  // Non-objects and missing keys give "", so matchers can run on every event without checks.
  return value.is_object() ? value.value(key, std::string()) : std::string();
}

// Only the completion of this turn matches, so completions of other turns running at the same time
// are passed over.
EventMatch completed(const std::string& turn_id) {
  return [turn_id](const Json& e) {
    return notification_is("turn/completed")(e) && text_at(params_of(e), "turnId") == turn_id;
  };
}

// Stream notifications are named by their event field: a wire event type the worker sent, or a
// report of the fake such as Started, Received or Answer.
EventMatch stream_of(const std::string& type) {
  return [type](const Json& e) {
    return notification_is("kimi/stream")(e) && text_at(params_of(e), "event") == type;
  };
}

// Exit events carry threadId at the top level of the event, not under params, which is why text_at
// reads e itself.
EventMatch exit_of(const std::string& thread_id) {
  return [thread_id](const Json& e) {
    return kind_is("codex_exit")(e) && text_at(e, "threadId") == thread_id;
  };
}

std::vector<Json> only(const std::vector<Json>& events, const EventMatch& match) {
  std::vector<Json> kept;
  std::copy_if(events.begin(), events.end(), std::back_inserter(kept), match);
  return kept;
}

/// The "line" of each "Answer" event of the fake: what it read in answer to its requests.
std::vector<std::string> answers(const std::vector<Json>& events) {
  std::vector<std::string> lines;
  // Each answer must be marked matched by the fake; the line is the exact text the adapter wrote
  // back to the worker.
  for (const Json& e : only(events, stream_of("Answer"))) {
    const Json payload = params_of(e)["json"]["payload"];
    EXPECT_TRUE(payload["matched"].get<bool>()) << "answer matches no request: " << e;
    lines.push_back(payload["line"].get<std::string>());
  }
  return lines;
}

/// Starts a turn and returns its id; fails the test and returns "" when the call fails.
asio::awaitable<std::string> start_turn(ProviderClient& client, const std::string& thread_id,
                                        Json input) {
  const Json params = turn_params(thread_id, std::move(input));
  Result<Json> started = co_await client.call("turn/start", params);
  if (!started.ok()) {
    ADD_FAILURE() << "turn/start failed: " << started.error().message();
    co_return "";
  }
  // A successful reply without turnId also gives "", which callers then see as no turn.
  co_return started->value("turnId", std::string());
}

/// Events until the turn's completion; fails the test when it never comes.
asio::awaitable<std::vector<Json>> until_completed(EventReceiver& events,
                                                   const std::string& turn_id) {
  // The last event is checked because the read can stop without a match; a stream that ends before
  // the completion fails here.
  std::vector<Json> seen = co_await events_until(events, completed(turn_id));
  EXPECT_TRUE(!seen.empty() && completed(turn_id)(seen.back())) << "no completion of " << turn_id;
  co_return seen;
}

// An image part sits between two text parts, and the prompt carries only the text parts joined by
// a newline, "a\nb". The turn id is "turn-", thirteen digits of milliseconds and the per-adapter
// counter 1, and the turn/start reply holds nothing but turnId.
TEST(KimiClient, ATurnIsOnePromptAndEndsWithTheWorkersReply) {
  FakeKimi fake(Json{{"echo", true}});
  // The first started and completed pair is the adapter's own user-message item, emitted before
  // the worker has even reported reading the prompt.
  const std::vector<std::string> expected_names = {
      "turn/started:",         "item/started:",
      "item/completed:",       "kimi/stream:Received",
      "kimi/stream:TurnBegin", "kimi/stream:ContentPart",
      "item/started:",         "item/agentMessage/delta:",
      "item/completed:",       "turn/completed:"};
  // TURN is replaced with the real turn id before comparing. The user item id is the turn id plus
  // "-user", and the agent message uses the translator's "turn:message-N" form.
  const std::string expected_items =
      R"([{"content":[{"text":"a\nb","type":"text"}],"id":"TURN-user","type":"userMessage"},
          {"content":[{"text":"a\nb","type":"text"}],"id":"TURN-user","type":"userMessage"},
          {"id":"TURN:message-1","text":"","type":"agentMessage"},
          {"delta":"echo: a\nb","itemId":"TURN:message-1","threadId":"t1","turnId":"TURN"},
          {"id":"TURN:message-1","text":"echo: a\nb","type":"agentMessage"}])";

  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    Json input = Json::array();
    input.push_back(Json{{"type", "text"}, {"text", "a"}});
    input.push_back(Json{{"type", "image"}, {"url", "x"}});
    input.push_back(Json{{"type", "text"}, {"text", "b"}});
    const Json params = turn_params("t1", input);
    Result<Json> started = co_await client->call("turn/start", params);
    CO_ASSERT_TRUE(started.ok()) << started.error().message();
    CO_ASSERT_TRUE(started->size() == 1u) << *started;
    const std::string turn = (*started)["turnId"].get<std::string>();
    EXPECT_TRUE(std::regex_match(turn, std::regex("turn-[0-9]{13}-1"))) << turn;

    const std::vector<Json> all = co_await until_completed(events, turn);
    std::vector<std::string> names;
    // The five non-item events in order: turn/started, the Received report of the prompt line, the
    // TurnBegin and ContentPart stream events, and turn/completed.
    std::vector<Json> seen;  // all but the item events
    Json items = Json::array();
    for (const Json& e : all) {
      const Json params = params_of(e);
      const std::string method = text_at(e.value("payload", Json()), "method");
      names.push_back(method + ":" + text_at(params, "event"));
      EXPECT_EQ(text_at(params, "threadId"), "t1") << e;
      EXPECT_EQ(text_at(params, "turnId"), turn) << e;
      if (method.starts_with("item/")) {
        // Started and completed events carry the item under item. The delta has none, so its whole
        // params is kept.
        items.push_back(params.contains(std::string("item")) ? params[std::string("item")]
                                                             : params);
      } else {
        seen.push_back(e);
      }
    }
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(items, Json::parse(std::regex_replace(expected_items, std::regex("TURN"), turn)));
    CO_ASSERT_TRUE(seen.size() == 5u);
    EXPECT_EQ(
        seen[0],
        (Json{{"kind", "notify"},
              {"provider", "kimi"},
              {"payload",
               {{"method", "turn/started"}, {"params", {{"threadId", "t1"}, {"turnId", turn}}}}}}));
    // The prompt is a JSON-RPC request with a 36-character id and user_input holding the joined
    // text. Its keys are written in alphabetical order, which the regex depends on.
    const std::string prompt_line = params_of(seen[1])["json"]["payload"]["line"];
    EXPECT_TRUE(std::regex_match(
        prompt_line,
        std::regex(R"(\{"id":"[-0-9a-f]{36}","jsonrpc":"2\.0","method":"prompt","params":)"
                   R"(\{"user_input":"a\\nb"\}\})")))
        << prompt_line;
    // A forwarded wire event keeps the raw line next to its parsed params under json, with the
    // event type as name and "event" as stream.
    const std::string raw =
        R"({"jsonrpc":"2.0","method":"event","params":{"type":"TurnBegin","payload":{"user_input":"a\nb"}}})";
    EXPECT_EQ(params_of(seen[2]),
              (Json{{"event", "TurnBegin"},
                    {"json", {{"payload", {{"user_input", "a\nb"}}}, {"type", "TurnBegin"}}},
                    {"raw", raw},
                    {"stream", "event"},
                    {"threadId", "t1"},
                    {"turnId", turn}}));
    // The turn object is cut out so the rest compares whole. It is checked by itself next, with
    // status "completed" where the top-level status says "finished".
    Json completed = seen[4];
    completed["payload"]["params"].erase(std::string("turn"));
    EXPECT_EQ(
        completed,
        (Json{{"kind", "notify"},
              {"provider", "kimi"},
              {"payload",
               {{"method", "turn/completed"},
                {"params", {{"status", "finished"}, {"threadId", "t1"}, {"turnId", turn}}}}}}))
        << "turn/completed but for its turn";
    EXPECT_EQ(params_of(seen[4])[std::string("turn")],
              Json::parse(R"({"error":null,"id":")" + turn + R"(","status":"completed"})"));
    const Json thread = Json{{"threadId", "t1"}};
    Result<Json> read = co_await client->call("thread/read", thread);
    CO_ASSERT_TRUE(read.ok());
    // thread/read keeps only the completed user message and agent message (items[1] and items[4]),
    // not the started copies or the delta, and reports memory as true.
    Json kept = Json::parse(R"([{"error":null,"status":"completed"}])");
    kept[0][std::string("id")] = turn;
    kept[0][std::string("items")].push_back(items[1]);
    kept[0][std::string("items")].push_back(items[4]);
    EXPECT_EQ((*read)[std::string("turns")], kept) << "the thread keeps what the console saw";
    EXPECT_EQ((*read)[std::string("memory")], true);
  });
}

// One worker serves four turns in a row. A reply's status becomes the turn status, an error reply
// becomes "error: " and its message, and an empty reply counts as finished. Steps in a reply are
// forwarded as a prompt.steps event on the result stream.
TEST(KimiClient, RepliesEndTheirTurnWithTheStatusTheySayOnOneKeptWorker) {
  FakeKimi fake(Json{{"started", true}});
  const struct {
    Json steps;
    const char* status;
    std::optional<Json> steps_event;
  } cases[] = {
      {Json::parse(R"([{"send":{"jsonrpc":"2.0","id":"nobody","result":{"status":"stray"}}},
                       {"reply":{"result":{"status":"cancelled"}}}])"),
       "cancelled", std::nullopt},
      {Json::parse(R"([{"reply":{"error":{"code":1,"message":"boom"}}}])"), "error: boom",
       std::nullopt},
      {Json::parse(R"([{"reply":{}}])"), "finished", std::nullopt},
      {Json::parse(R"([{"reply":{"result":{"status":"finished","steps":[{"n":1},{"n":2}]}}}])"),
       "finished", Json::parse(R"({"steps":[{"n":1},{"n":2}]})")},
  };
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    std::vector<Json> all;
    int n = 0;
    for (const auto& c : cases) {
      const std::string turn = co_await start_turn(*client, "t1", script(c.steps));
      // Turn ids count up per adapter, so the nth turn of this test ends in "-n".
      EXPECT_TRUE(turn.ends_with("-" + std::to_string(++n))) << turn;
      std::vector<Json> seen = co_await until_completed(events, turn);
      CO_ASSERT_TRUE(!seen.empty());
      EXPECT_EQ(text_at(params_of(seen.back()), "status"), c.status) << c.steps;
      const std::vector<Json> results = only(seen, stream_of("prompt.steps"));
      if (c.steps_event) {
        CO_ASSERT_TRUE(results.size() == 1u);
        EXPECT_EQ(params_of(results[0]), (Json{{"event", "prompt.steps"},
                                               {"json", *c.steps_event},
                                               {"stream", "result"},
                                               {"threadId", "t1"},
                                               {"turnId", turn}}));
      } else {
        EXPECT_TRUE(results.empty());
      }
      all.insert(all.end(), seen.begin(), seen.end());
    }
    // The fake reports Started once per process, so a single such event across all turns shows the
    // worker was kept.
    EXPECT_EQ(only(all, stream_of("Started")).size(), 1u) << "one worker serves every turn";
    EXPECT_EQ(only(all, notification_is("turn/completed")).size(), std::size(cases));
  });
}

// Two starts for the same thread race. Exactly one wins and the other is refused, and a third
// start while the winner waits for a cancel is refused the same way.
TEST(KimiClient, OneTurnAndOneWorkerPerThreadEvenWhenStartsRace) {
  FakeKimi fake(Json{{"started", true}});
  const Json wait_for_cancel =
      Json::parse(R"([{"waitCancel":true},{"reply":{"result":{"status":"cancelled"}}}])");
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::shared_ptr<ProviderClient> client = co_await make_client(fake.config());
    auto events = client->subscribe();
    const Json params = turn_params("t1", script(wait_for_cancel));
    // Each call runs as its own task on ex, so both requests can be in flight before either result
    // is awaited.
    auto first = start(ex, [client, params]() { return client->call("turn/start", params); });
    auto second = start(ex, [client, params]() { return client->call("turn/start", params); });
    std::vector<Result<Json>> results;
    results.push_back(co_await first.get());
    results.push_back(co_await second.get());
    std::string turn;
    int refused = 0;
    for (const Result<Json>& r : results) {
      if (r.ok()) {
        turn = r->value("turnId", std::string());
      } else {
        EXPECT_EQ(r.error().message(), "turn already running");
        ++refused;
      }
    }
    CO_ASSERT_TRUE(refused == 1 && !turn.empty());
    Result<Json> third = co_await client->call("turn/start", params);
    CO_ASSERT_TRUE(!third.ok());
    EXPECT_EQ(third.error().message(), "turn already running");

    // Another thread is not held up by t1's running turn and gets a worker of its own, hence two
    // Started reports.
    const std::string other = co_await start_turn(*client, "t2", text_input("hello"));
    std::vector<Json> seen = co_await until_completed(events, other);
    EXPECT_EQ(text_at(params_of(seen.back()), "status"), "finished");

    // Interrupting t1 by thread lets its waiting turn end with the cancelled reply so both turns
    // complete.
    const Json interrupt{{"threadId", "t1"}};
    Result<Json> interrupted = co_await client->call("turn/interrupt", interrupt);
    CO_ASSERT_TRUE(interrupted.ok()) << interrupted.error().message();
    std::vector<Json> rest = co_await until_completed(events, turn);
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(only(seen, notification_is("turn/started")).size(), 2u);
    EXPECT_EQ(only(seen, stream_of("Started")).size(), 2u) << "one worker for each thread";
  });
}

// Run once naming the turn and once naming the thread. The fake waits for a cancel, then sends two
// more events, and the turn completes only with the worker's cancelled reply, so both AfterCancel
// events still carry the turn id.
TEST(KimiClient, InterruptCancelsTheRunningTurnWhichEndsWhenTheWorkerSays) {
  FakeKimi fake(Json{{"echo", true}});
  const Json steps = Json::parse(R"([{"event":{"type":"StepBegin"}},{"waitCancel":true},
      {"event":{"type":"AfterCancel"}},{"event":{"type":"AfterCancel"}},
      {"reply":{"result":{"status":"cancelled"}}}])");
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    std::vector<Json> all;
    for (const bool by_thread : {false, true}) {
      const std::string turn = co_await start_turn(*client, "t1", script(steps));
      std::vector<Json> seen = co_await events_until(events, stream_of("StepBegin"));
      const Json params = by_thread ? Json{{"threadId", "t1"}} : Json{{"turnId", turn}};
      Result<Json> interrupted = co_await client->call("turn/interrupt", params);
      CO_ASSERT_TRUE(interrupted.ok()) << interrupted.error().message();
      // Naming the thread gets "-" as turnId in the answer; naming the turn echoes its id.
      const Json answer{{"ok", true}, {"turnId", by_thread ? std::string("-") : turn}};
      EXPECT_EQ(*interrupted, answer);

      std::vector<Json> rest = co_await until_completed(events, turn);
      seen.insert(seen.end(), rest.begin(), rest.end());
      EXPECT_EQ(text_at(params_of(seen.back()), "status"), "cancelled");
      const std::vector<Json> after = only(seen, stream_of("AfterCancel"));
      EXPECT_EQ(after.size(), 2u);
      for (const Json& e : after) EXPECT_EQ(text_at(params_of(e), "turnId"), turn);
      // Exactly one cancel request reaches the worker per interrupt: a JSON-RPC request with a
      // 36-character id and empty params.
      std::vector<std::string> cancels;
      for (const Json& e : only(seen, stream_of("Received"))) {
        const std::string line = params_of(e)["json"]["payload"]["line"];
        if (line.find("\"cancel\"") != std::string::npos) cancels.push_back(line);
      }
      CO_ASSERT_TRUE(cancels.size() == 1u);
      EXPECT_TRUE(std::regex_match(
          cancels[0],
          std::regex(
              R"(\{"id":"[-0-9a-f]{36}","jsonrpc":"2\.0","method":"cancel","params":\{\}\})")))
          << cancels[0];
      all.insert(all.end(), seen.begin(), seen.end());
    }
    // The worker's answers to the cancels complete nothing.
    EXPECT_EQ(only(all, notification_is("turn/completed")).size(), 2u);

    // After both turns t1 still has a worker but no turn, so naming it gives "turn not active". A
    // turn id the adapter never handed out, a thread without a worker, or no key at all all give
    // the same "required" message.
    const struct {
      Json params;
      const char* error;
    } refusals[] = {
        {Json{{"threadId", "t1"}}, "turn not active"},
        {Json{{"turnId", "turn-1-1"}}, "turnId or threadId required"},
        {Json{{"threadId", "t-without-worker"}}, "turnId or threadId required"},
        {Json::object(), "turnId or threadId required"},
    };
    for (const auto& r : refusals) {
      Result<Json> refused = co_await client->call("turn/interrupt", r.params);
      CO_ASSERT_TRUE(!refused.ok()) << r.params;
      EXPECT_EQ(refused.error().message(), r.error) << r.params;
    }
  });
}

// Each approval request from the worker becomes a server request with a ticket id the adapter
// counts from 1. The user's answer is written back under the worker's own request id, number or
// string kept as sent. " Always " maps to approve_for_session and "accept" to approve. A missing
// decision, null, an error or any other word maps to reject.
TEST(KimiClient, ApprovalsGoToTheRemoteUserAndTheirDecisionBackToTheWorker) {
  FakeKimi fake;
  const struct {
    Json request_id;
    Json payload;
    Json answer;
    const char* line;
  } cases[] = {
      {Json(7), Json{{"id", "appr-1"}, {"action", "run"}}, Json{{"decision", " Always "}},
       R"({"id":7,"jsonrpc":"2.0","result":{"request_id":"appr-1","response":"approve_for_session"}})"},
      {Json("req-2"), Json{{"id", "appr-2"}}, Json{{"decision", "accept"}},
       R"({"id":"req-2","jsonrpc":"2.0","result":{"request_id":"appr-2","response":"approve"}})"},
      {Json(12), Json::object(), Json::object(),
       R"({"id":12,"jsonrpc":"2.0","result":{"request_id":"approval","response":"reject"}})"},
      {Json("13"), Json{{"id", 5}}, Json(nullptr),
       R"({"id":"13","jsonrpc":"2.0","result":{"request_id":"approval","response":"reject"}})"},
      {Json(14), Json{{"id", "appr-5"}}, Json{{"error", {{"message", "gone"}}}},
       R"({"id":14,"jsonrpc":"2.0","result":{"request_id":"appr-5","response":"reject"}})"},
      {Json(15), Json{{"id", "appr-6"}}, Json{{"decision", "later"}},
       R"({"id":15,"jsonrpc":"2.0","result":{"request_id":"appr-6","response":"reject"}})"},
  };
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    std::uint64_t expected_id = 0;
    for (const auto& c : cases) {
      const Json request{{"id", c.request_id}, {"type", "ApprovalRequest"}, {"payload", c.payload}};
      const Json steps = Json::array(
          {Json{{"request", request}, {"await", true}}, Json{{"reply", Json::object()}}});
      const std::string turn = co_await start_turn(*client, "t1", script(steps));
      std::optional<Json> asked = co_await next_event(events, kind_is("server_request"));
      CO_ASSERT_TRUE(asked) << c.line;
      // approvalId falls back to "approval" when the payload id is missing or not a string.
      // requestId is the worker's id as text, with a number written as its digits.
      const Json params{{"approvalId", c.payload.contains("id") && c.payload["id"].is_string()
                                           ? c.payload["id"]
                                           : Json("approval")},
                        {"request", c.payload},
                        {"requestId", c.request_id.is_string() ? c.request_id.get<std::string>()
                                                               : c.request_id.dump()},
                        {"threadId", "t1"},
                        {"turnId", turn}};
      const Json expected{
          {"kind", "server_request"},
          {"payload", {{"id", ++expected_id}, {"method", "kimi/approval"}, {"params", params}}}};
      EXPECT_EQ(*asked, expected);

      Result<void> answered = co_await client->respond(expected_id, c.answer);
      EXPECT_TRUE(answered.ok()) << answered.error().message();
      // Answering the same ticket twice still succeeds, and the single line in the fake's answers
      // shows only one reply was written.
      Result<void> again = co_await client->respond(expected_id, c.answer);
      EXPECT_TRUE(again.ok()) << "an answered id is unknown, and unknown ids are ignored";
      const std::vector<Json> seen = co_await until_completed(events, turn);
      EXPECT_EQ(answers(seen), std::vector<std::string>{c.line});
    }
  });
}

// A ToolCall or toolcall request gets a failed tool result, and a tool_call gets JSON-RPC error
// -32000, so the type match ignores case but not underscores. Each is reported as an error
// notification. The approval request without an id gets neither an answer nor a server request.
TEST(KimiClient, RequestsTheAgentCannotServeAreRefusedAndReported) {
  FakeKimi fake;
  const Json steps = Json::parse(R"([
      {"request":{"id":21,"type":"ToolCall","payload":{"id":"tc-1"}},"await":true},
      {"request":{"id":"r22","type":"tool_call","payload":{}},"await":true},
      {"request":{"type":"ApprovalRequest","payload":{"id":"no-rpc-id"}}},
      {"request":{"id":23,"type":"toolcall","payload":{"id":5}},"await":true},
      {"reply":{}}])");
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    const std::string turn = co_await start_turn(*client, "t1", script(steps));
    const std::vector<Json> seen = co_await until_completed(events, turn);
    // tool_call_id is the payload id when it is a string and "toolcall" otherwise, as the numeric
    // id 5 shows.
    EXPECT_EQ(
        answers(seen),
        (std::vector<std::string>{
            R"({"id":21,"jsonrpc":"2.0","result":{"return_value":{"display":"unsupported tool call","is_error":true,"message":"unsupported tool call","output":""},"tool_call_id":"tc-1"}})",
            R"({"error":{"code":-32000,"message":"unsupported kimi request type"},"id":"r22","jsonrpc":"2.0"})",
            R"({"id":23,"jsonrpc":"2.0","result":{"return_value":{"display":"unsupported tool call","is_error":true,"message":"unsupported tool call","output":""},"tool_call_id":"toolcall"}})"}));
    std::vector<Json> errors;
    for (const Json& e : only(seen, notification_is("kimi/error"))) errors.push_back(params_of(e));
    const auto error = [&](const char* message) {
      return Json{{"message", message}, {"threadId", "t1"}, {"turnId", turn}};
    };
    EXPECT_EQ(errors, (std::vector<Json>{error("unsupported tool call request"),
                                         error("unsupported kimi request type: tool_call"),
                                         error("unsupported tool call request")}));
    EXPECT_TRUE(only(seen, kind_is("server_request")).empty()) << "a request without id is dropped";
  });
}

// Three lines are reported as parse errors with turnId "-", in this order: "hello", the deeply
// nested array and the oversized noise line. "[1,2]" and a blank line raise no error. The padded
// event line is still read and forwarded with its raw text untouched.
TEST(KimiClient, UnreadableLinesAreReportedAndTheStreamGoesOn) {
  FakeKimi fake;
  Json steps = Json::parse(R"([{"raw":"hello"},{"raw":"[1,2]"},{"raw":"  "},
      {"raw":"  {\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"type\":\"StillHere\"}} "},
      {"stderr":"warn: \u00e9"},{"reply":{}}])");
  // Well-formed but nested far deeper than any message: refused like text that is not JSON.
  constexpr std::size_t kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  steps.insert(steps.begin() + 1, Json{{"raw", deep}});
  // Longer than a line may be: cut, and reported with its length.
  constexpr std::size_t kLong = std::size_t{17} << 20;
  steps.insert(steps.begin() + 2, Json{{"noise", kLong}});
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    const std::string turn = co_await start_turn(*client, "t1", script(steps));
    std::vector<Json> seen = co_await until_completed(events, turn);
    const auto is_stderr = [](const Json& e) {
      return notification_is("kimi/stream")(e) && text_at(params_of(e), "stream") == "stderr";
    };
    // stderr is read on a stream of its own, so its line may arrive after the turn completes; the
    // test reads on until it comes.
    if (only(seen, is_stderr).empty()) {
      std::vector<Json> rest = co_await events_until(events, is_stderr);
      seen.insert(seen.end(), rest.begin(), rest.end());
    }
    const std::vector<Json> errors = only(seen, notification_is("kimi/error"));
    CO_ASSERT_TRUE(errors.size() == 3u) << Json(errors);
    for (const Json& e : errors) {
      const Json error = params_of(e);
      EXPECT_EQ(text_at(error, "turnId"), "-");
      EXPECT_TRUE(text_at(error, "message").starts_with("parse error: ")) << error;
    }
    EXPECT_EQ(text_at(params_of(errors[2]), "message"),
              "parse error: line of 17825792 bytes is longer than the limit of 16777216 bytes");
    const std::vector<Json> still = only(seen, stream_of("StillHere"));
    CO_ASSERT_TRUE(still.size() == 1u);
    EXPECT_EQ(text_at(params_of(still[0]), "turnId"), turn);
    EXPECT_EQ(text_at(params_of(still[0]), "raw"),
              R"(  {"jsonrpc":"2.0","method":"event","params":{"type":"StillHere"}} )");
    const std::vector<Json> stderr_lines = only(seen, is_stderr);
    CO_ASSERT_TRUE(stderr_lines.size() == 1u);
    // The stderr line arrives decoded as UTF-8 and is not tied to the turn that was running, so
    // its turnId is "-".
    EXPECT_EQ(
        params_of(stderr_lines[0]),
        (Json{
            {"raw", "warn: \xC3\xA9"}, {"stream", "stderr"}, {"threadId", "t1"}, {"turnId", "-"}}));
  });
}

// The fake asks for approval without waiting, then is killed. Five ending events come in order:
// the server request, the exit with its signal status, an error for the pending approval, an error
// for the exit, and the completion with status "exited: " and that status.
TEST(KimiClient, AWorkerThatDiesMidTurnEndsItsApprovalsAndTurnAndIsReplaced) {
  FakeKimi fake(Json{{"started", true}});
  const Json steps = Json::parse(R"([
      {"request":{"id":"r1","type":"ApprovalRequest","payload":{"id":"a1"}}},
      {"sleep":100},{"kill":"SIGKILL"}])");
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    const std::string turn = co_await start_turn(*client, "t1", script(steps));
    const std::vector<Json> seen = co_await until_completed(events, turn);
    const std::vector<Json> ending = only(seen, [](const Json& e) {
      return kind_is("server_request")(e) || kind_is("codex_exit")(e) ||
             notification_is("kimi/error")(e) || notification_is("turn/completed")(e);
    });
    CO_ASSERT_TRUE(ending.size() == 5u) << Json(ending);
    const std::uint64_t ticket = ending[0]["payload"]["id"].get<std::uint64_t>();
    const std::string status = "signal: 9 (SIGKILL)";
    EXPECT_EQ(
        ending[1],
        (Json{
            {"kind", "codex_exit"}, {"provider", "kimi"}, {"status", status}, {"threadId", "t1"}}));
    EXPECT_EQ(params_of(ending[2]),
              (Json{{"message", "kimi worker exited before approval response"},
                    {"threadId", "t1"},
                    {"turnId", turn}}));
    EXPECT_EQ(params_of(ending[3]), (Json{{"message", "kimi worker exited (" + status + ")"},
                                          {"threadId", "t1"},
                                          {"turnId", turn}}));
    EXPECT_EQ(text_at(params_of(ending[4]), "status"), "exited: " + status);

    // Answering the ticket after its worker is gone still succeeds.
    const Json accept{{"decision", "accept"}};
    Result<void> late = co_await client->respond(ticket, accept);
    EXPECT_TRUE(late.ok()) << "the ticket went with the worker";

    // The thread outlives its worker: the next turn starts a new one and finishes normally.
    const std::string next = co_await start_turn(*client, "t1", text_input("again"));
    std::vector<Json> rest = co_await until_completed(events, next);
    EXPECT_EQ(text_at(params_of(rest.back()), "status"), "finished");
    rest.insert(rest.begin(), seen.begin(), seen.end());
    EXPECT_EQ(only(rest, stream_of("Started")).size(), 2u) << "the next turn starts a new worker";
  });
}

// Forty threads each get a worker that writes its reply and then ends, by a plain exit or by
// SIGKILL after 800 burst events. Whichever the adapter notices first, every turn must complete
// exactly once as finished, with no error reported.
TEST(KimiClient, AReplyAndTheExitArrivingTogetherCompleteTheTurnExactlyOnce) {
  constexpr int kRounds = 20;
  FakeKimi fake;
  run_async([&]() -> asio::awaitable<void> {
    // The event capacity is raised to 65536 events for the bursts of up to 800 events per turn.
    std::shared_ptr<ProviderClient> client = co_await make_client(fake.config(1 << 16));
    auto events = client->subscribe();
    std::vector<Json> all;
    std::map<std::string, std::string> turns;  // turn id -> thread id
    // The reply and a plain exit written together; the reply behind more events than the
    // reader gets through before a SIGKILL that follows it is noticed.
    const struct {
      int burst;
      Json end;
    } variants[] = {{0, Json{{"exit", 0}}}, {800, Json{{"kill", "SIGKILL"}}}};
    for (const auto& [burst, end] : variants) {
      const Json steps = Json::array(
          {Json{{"burst", burst}}, Json{{"reply", {{"result", {{"status", "finished"}}}}}}, end});
      for (int round = 0; round < kRounds; ++round) {
        const std::string thread = "race-" + std::to_string(burst) + "-" + std::to_string(round);
        const std::string turn = co_await start_turn(*client, thread, script(steps));
        CO_ASSERT_TRUE(!turn.empty());
        turns.emplace(turn, thread);
        // Each round waits for its worker's exit, so the reply and the exit have both been handled
        // before the next thread starts.
        std::vector<Json> seen = co_await events_until(events, exit_of(thread));
        CO_ASSERT_TRUE(!seen.empty() && exit_of(thread)(seen.back())) << thread;
        all.insert(all.end(), seen.begin(), seen.end());
      }
    }
    // Once the adapter and the tasks of its exited workers are gone, the channel closes and
    // every event ever sent has been read.
    client.reset();
    // A matcher that never matches reads on until the channel closes.
    std::vector<Json> rest = co_await events_until(events, [](const Json&) { return false; });
    all.insert(all.end(), rest.begin(), rest.end());
    std::map<std::string, std::vector<std::string>> statuses;
    for (const Json& e : only(all, notification_is("turn/completed"))) {
      statuses[text_at(params_of(e), "turnId")].push_back(text_at(params_of(e), "status"));
    }
    // Equal sizes and exactly one "finished" per turn show that no turn completed twice or went
    // without a completion.
    EXPECT_EQ(statuses.size(), turns.size());
    for (const auto& [turn, thread] : turns) {
      EXPECT_EQ(statuses[turn], std::vector<std::string>{"finished"}) << turn << " of " << thread;
    }
    EXPECT_TRUE(only(all, notification_is("kimi/error")).empty());
  });
}

// The fake exits with status 3 at start. Both attempts must start a new worker, and each turn ends
// once with that exit status.
TEST(KimiClient, AWorkerThatExitsAtOnceIsNotKeptForTheNextTurn) {
  FakeKimi fake(Json{{"exitAtStart", 3}});
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The prompt may or may not reach the pipe before the worker is gone; the turn ends
      // with the exit either way.
      const Json params = turn_params("t1", text_input("hi"));
      (void)co_await client->call("turn/start", params);
      // The turn id comes from turn/started because the turn/start reply may be a failure.
      std::optional<Json> began = co_await next_event(events, notification_is("turn/started"));
      CO_ASSERT_TRUE(began);
      const std::string turn = text_at(params_of(*began), "turnId");
      const std::vector<Json> seen = co_await until_completed(events, turn);
      EXPECT_EQ(text_at(params_of(seen.back()), "status"), "exited: exit status: 3");
      EXPECT_EQ(only(seen, notification_is("turn/completed")).size(), 1u);
    }
  });
}

// The fake exits with status 5 while its output stays open; the turn must still end with that exit
// status.
TEST(KimiClient, AnExitEndsTheTurnEvenWhileALeftoverProcessHoldsTheOutputOpen) {
  FakeKimi fake;
  const Json steps = Json::parse(R"([{"holdStdout":3},{"exit":5}])");
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config());
    auto events = client->subscribe();
    const std::string turn = co_await start_turn(*client, "t1", script(steps));
    const std::vector<Json> seen = co_await until_completed(events, turn);
    EXPECT_EQ(text_at(params_of(seen.back()), "status"), "exited: exit status: 5");
  });
}

TEST(KimiClient, ALongPromptGetsThroughWhileTheWorkerFloodsItsOutputBeforeReading) {
  // The worker writes far more than a pipe holds, a request for a refusal first, before it
  // reads anything, while the adapter writes a prompt far larger than a pipe holds.
  FakeKimi fake(
      Json{{"startup", Json::parse(R"([{"request":{"id":"early","type":"ToolCall","payload":{}}},
                                  {"burst":3000}])")}});
  run_async([&]() -> asio::awaitable<void> {
    auto client = co_await make_client(fake.config(1 << 16));
    auto events = client->subscribe();
    // A 1 MiB prompt, far larger than a pipe holds, so the adapter must go on reading the worker's
    // flood while it writes or both sides stall.
    const std::string big(1 << 20, 'x');
    const std::string turn = co_await start_turn(*client, "t1", text_input(big));
    std::vector<Json> seen = co_await until_completed(events, turn);
    EXPECT_EQ(text_at(params_of(seen.back()), "status"), "finished");
    // The refusal waits for the prompt to be written, and may be read after the reply.
    if (only(seen, stream_of("Answer")).empty()) {
      std::vector<Json> rest = co_await events_until(events, stream_of("Answer"));
      seen.insert(seen.end(), rest.begin(), rest.end());
    }
    const std::vector<Json> refusals = only(seen, stream_of("Answer"));
    CO_ASSERT_TRUE(refusals.size() == 1u);
    // The refusal keeps the worker's string id "early" and is a result, not an error.
    EXPECT_TRUE(text_at(params_of(refusals[0])["json"]["payload"], "line")
                    .starts_with(R"({"id":"early","jsonrpc":"2.0","result":)"));
  });
}

// A variable withheld from children reaches the worker as null while a plain one passes through.
// The worker leads a process group of its own, apart from the test's, and its stdin is a pipe.
TEST(KimiClient, WorkersLeadTheirOwnGroupWithPipedInputAndWithoutTheAgentsSecrets) {
  // The third argument 1 overwrites earlier values; both variables stay set for the rest of the
  // test process.
  ASSERT_EQ(::setenv("ZV_KIMI_TEST_SECRET", "secret", 1), 0);
  ASSERT_EQ(::setenv("ZV_KIMI_TEST_PLAIN", "plain", 1), 0);
  runtime::withhold_from_children({"ZV_KIMI_TEST_SECRET"});
  FakeKimi fake(Json{{"started", true},
                     {"envNames", Json::array({"ZV_KIMI_TEST_SECRET", "ZV_KIMI_TEST_PLAIN"})}});
  run_async([&]() -> asio::awaitable<void> {
    KimiSettings config = fake.config();
    config.model = "k2";
    config.agent = "coder";
    auto client = co_await make_client(config);
    auto events = client->subscribe();
    const std::string turn = co_await start_turn(*client, "t1", text_input("hi"));
    const std::vector<Json> seen = co_await until_completed(events, turn);
    const std::vector<Json> started = only(seen, stream_of("Started"));
    CO_ASSERT_TRUE(started.size() == 1u);
    const Json worker = params_of(started[0])["json"]["payload"];
    // The arguments come in this order: the wire flag, the model, the agent, then the config file.
    EXPECT_EQ(worker["argv"], Json::array({"--wire", "--model", "k2", "--agent", "coder",
                                           "--config-file", fake.file.string()}));
    EXPECT_EQ(worker["pgid"], worker["pid"]);
    EXPECT_NE(worker["pgid"].get<int>(), static_cast<int>(::getpgrp()));
    EXPECT_EQ(worker["stdinIsPipe"], true);
    EXPECT_EQ(worker["env"],
              (Json{{"ZV_KIMI_TEST_PLAIN", "plain"}, {"ZV_KIMI_TEST_SECRET", nullptr}}));
  });
}

// With a program path that does not exist, listing, reading and resuming threads still work, and
// only turn/start fails, with the error from starting the program.
TEST(KimiClient, ThreadsAndTheErrorsOfCalls) {
  run_async([&]() -> asio::awaitable<void> {
    KimiSettings missing{"/nonexistent/kimi", {}, {}, {}, 0};
    auto client = co_await make_client(std::move(missing));
    const auto call = [&](std::string method, Json params) {
      return client->call(std::move(method), std::move(params));
    };
    Result<Json> listed = co_await call("thread/list", Json::object());
    CO_ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, Json::parse(R"({"threads":[]})"));

    const Json t1{{"threadId", "t1"}};
    Result<Json> read = co_await call("thread/read", t1);
    CO_ASSERT_TRUE(read.ok()) << "reading a thread starts no worker";
    // A thread that never ran reads as empty, with sessionId equal to threadId, and resume returns
    // the same object.
    EXPECT_EQ(*read, Json::parse(R"({"memory":true,"sessionId":"t1","threadId":"t1","turns":[]})"));
    Result<Json> resumed = co_await call("thread/resume", t1);
    CO_ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(*resumed, *read);

    // Checks come in this order: threadId must be a string, input must be present as an array, its
    // text must not be only whitespace, and only then is the worker started.
    const struct {
      const char* method;
      Json params;
      const char* error;
    } failures[] = {
        {"thread/read", Json{{"threadId", 5}}, "threadId required"},
        {"turn/start", Json{{"input", text_input("hi")}}, "threadId required"},
        {"turn/start", Json{{"threadId", "t2"}, {"input", "hi"}}, "input required"},
        {"turn/start", turn_params("t2", text_input("  \n")), "input text required"},
        {"turn/start", turn_params("t2", text_input("hi")),
         "No such file or directory (os error 2)"},
        {"thread/delete", t1, "unsupported method for kimi: thread/delete"},
    };
    for (const auto& f : failures) {
      Result<Json> failed = co_await call(f.method, f.params);
      CO_ASSERT_TRUE(!failed.ok()) << f.method << " " << f.params;
      EXPECT_EQ(failed.error().message(), f.error) << f.method << " " << f.params;
    }
    const Json none = Json::object();
    Result<void> notified = co_await client->notify("thread/delete", none);
    CO_ASSERT_TRUE(!notified.ok());
    EXPECT_EQ(notified.error().message(), "unsupported method for kimi: thread/delete");
    // A response id the adapter never issued is ignored and still succeeds.
    Result<void> unknown = co_await client->respond(99, none);
    EXPECT_TRUE(unknown.ok());

    listed = co_await call("thread/list", Json::object());
    CO_ASSERT_TRUE(listed.ok());
    const Json& threads = (*listed)["threads"];
    // Every listed entry uses its thread id as title and sessionId and carries a creation stamp in
    // milliseconds.
    CO_ASSERT_TRUE(threads.size() == 2u) << *listed << " (a failed start still made t2)";
    std::vector<std::string> ids;
    for (const Json& entry : threads) {
      const std::string id = entry["threadId"];
      ids.push_back(id);
      EXPECT_EQ(entry["title"], id);
      EXPECT_EQ(entry["sessionId"], id);
      EXPECT_GT(entry["createdMs"].get<std::uint64_t>(), 1600000000000u);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
  });
}

}  // namespace
}  // namespace zorvane::provider::kimi
