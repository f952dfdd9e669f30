/*
 * Exercises the fake conversation client through call, notify, respond, complete and
 * request_approval, with every awaitable run on a multi-threaded test pool. The Conversation
 * fixture owns one pool and one client built on that pool's executor. Its helpers call, ok and
 * start_turn wrap requests, and next_event waits on a subscribed receiver for one named
 * notification. The tests cover request checks on fresh clients, threads made on first use, the
 * turn lifecycle with its one-turn-per-thread rule, interrupts, approvals and races between
 * concurrent callers. Two free tests drive Core directly: one checks that racing completions
 * publish once, the other that channel capacity never drops below sixteen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/conversation_client/fake_conversation_client.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"

namespace zorvane::provider::conversation::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the fake adapter on a pool of several threads, like the agent's runtime.
class Conversation : public ::testing::Test {
 protected:
  // Runs op on the pool and hands back its result, so each test reads like synchronous code while
  // the client's work still runs across the pool's threads.
  template <class T>
  T await(asio::awaitable<T> op) {
    return pool_.run(std::move(op));
  }

  // Results are returned unchecked, so tests can inspect the error message of a refused request.
  Result<Json> call(const std::string& method, Json params) {
    return await(client_.call(method, std::move(params)));
  }

  // A failed call is recorded as a non-fatal failure and null is returned. The test goes on, and
  // its later comparisons against the null value fail with the method name already in the log.
  Json ok(const std::string& method, Json params) {
    Result<Json> result = call(method, std::move(params));
    if (!result) {
      ADD_FAILURE() << method << " failed: " << result.error().message();
      return nullptr;
    }
    return *result;
  }

  // The input is an array holding one text item, the smallest input that passes the checks of
  // turn/start.
  std::string start_turn(const std::string& thread_id, const std::string& text = "hello") {
    const Json answer = ok(
        "turn/start", {{"threadId", thread_id}, {"input", {{{"type", "text"}, {"text", text}}}}});
    return answer.value("turnId", std::string());
  }

  // The next "notify" event of `receiver` whose payload method is `method`; other events are
  // skipped.
  Json next_event(EventReceiver& receiver, const std::string& method) {
    // test::next_event yields nothing when no matching event arrives; that case is reported here
    // instead of being dereferenced.
    std::optional<Json> event = await(test::next_event(receiver, test::notification_is(method)));
    if (!event) {
      ADD_FAILURE() << "no event " << method;
      return nullptr;
    }
    return std::move(*event);
  }

  // Ends every turn still running; the pool then waits for their tasks before it goes.
  void TearDown() override {
    // Interrupts by threadId for every thread the core knows, ignoring the answers. An idle thread
    // answers an error, which is harmless here.
    for (const auto& [thread_id, record] : client_.core().threads().snapshot()) {
      (void)call("turn/interrupt", {{"threadId", thread_id}});
    }
  }

  // pool_ is declared before client_, so the client is built from a live executor and destroyed
  // before the pool.
  test::AsyncPool pool_;
  FakeConversationClient client_{pool_.executor(), kEventCapacity};
};

struct CallCase {
  const char* method;
  Json params;
  // Only compared when error is empty; failing cases leave it null.
  Json answer;        // expected answer when error is empty
  const char* error;  // expected error message, or "" for success
};

// Each case gets its own fresh client, so no case sees threads or turns left behind by an earlier
// one.
TEST_F(Conversation, RequestsOnAFreshAdapter) {
  // Holds a valid text item. It is used in the case with a null threadId, which shows that
  // threadId is checked before input.
  const Json text_items = {{{"type", "image"}}, {{"type", "text"}, {"text", "  hi  "}}};
  // The cases read as the order of checks. threadId must be a string. input must be an array. The
  // array must hold an item typed exactly "text" whose string text is not blank, with Unicode
  // spaces counting as blank. turn/interrupt takes a string turnId first and otherwise needs a
  // thread with a running turn. A method name must match exactly: case and a trailing space both
  // count.
  const CallCase cases[] = {
      {"thread/list", Json::object(), {{"threads", Json::array()}}, ""},
      {"thread/list", nullptr, {{"threads", Json::array()}}, ""},
      {"thread/read", Json::object(), nullptr, "threadId required"},
      {"thread/read", {{"threadId", 5}}, nullptr, "threadId required"},
      {"thread/resume", Json::array({"t1"}), nullptr, "threadId required"},
      {"turn/start", Json::object(), nullptr, "threadId required"},
      {"turn/start", {{"threadId", nullptr}, {"input", text_items}}, nullptr, "threadId required"},
      {"turn/start", {{"threadId", "t1"}}, nullptr, "input required"},
      {"turn/start", {{"threadId", "t1"}, {"input", "hello"}}, nullptr, "input required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", {{"type", "text"}}}},
       nullptr,
       "input required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", Json::array()}},
       nullptr,
       "input text required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", {{{"type", "image"}, {"url", "x"}}}}},
       nullptr,
       "input text required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", {{{"type", "text"}, {"text", " \t\n "}}}}},
       nullptr,
       "input text required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", {{{"type", "text"}, {"text", "\u3000\u00a0"}}}}},
       nullptr,
       "input text required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", {{{"type", "text"}, {"text", 42}}}}},
       nullptr,
       "input text required"},
      {"turn/start",
       {{"threadId", "t1"}, {"input", {{{"type", "Text"}, {"text", "hi"}}}}},
       nullptr,
       "input text required"},
      {"turn/interrupt", Json::object(), nullptr, "turnId or threadId required"},
      {"turn/interrupt", {{"threadId", "idle"}}, nullptr, "turnId or threadId required"},
      {"turn/interrupt",
       {{"turnId", 7}, {"threadId", "idle"}},
       nullptr,
       "turnId or threadId required"},
      {"turn/interrupt",
       {{"turnId", "turn-1-1"}},
       {{"ok", false}, {"turnId", "turn-1-1"}, {"warning", "turn not active"}},
       ""},
      {"turn/interrupt",
       {{"turnId", "turn-1-1"}, {"threadId", 3}},
       {{"ok", false}, {"turnId", "turn-1-1"}, {"warning", "turn not active"}},
       ""},
      {"thread/start", Json::object(), nullptr, "unsupported method for fake: thread/start"},
      {"Turn/Start", Json::object(), nullptr, "unsupported method for fake: Turn/Start"},
      {"turn/start ", Json::object(), nullptr, "unsupported method for fake: turn/start "},
      {"", Json::object(), nullptr, "unsupported method for fake: "},
  };
  // The label names the method and its params, so a failing case can be found in the output.
  for (const CallCase& c : cases) {
    FakeConversationClient fresh(pool_.executor(), kEventCapacity);
    const Result<Json> result = await(fresh.call(c.method, c.params));
    const std::string label = std::string(c.method) + " " + c.params.dump();
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result.ok()) << label << ": " << result.error().message();
      EXPECT_EQ(*result, c.answer) << label;
    } else {
      ASSERT_FALSE(result.ok()) << label << " answered " << result->dump();
      EXPECT_EQ(result.error().message(), c.error) << label;
    }
    // Neither a refusal nor a successful read-only or interrupt request starts a turn or makes a
    // thread. Only thread/read and thread/resume with a valid id, and turn/start, make threads.
    EXPECT_TRUE(fresh.started_turns().empty()) << label << " started a turn";
    EXPECT_EQ(fresh.core().threads().snapshot().size(), 0u) << label << " made a thread";
  }
}

TEST_F(Conversation, ThreadsAreMadeOnFirstUseAndKeepTheirSession) {
  // Matches a version 4 UUID: the version digit is 4 and the variant digit is one of 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // before and after bracket the createdMs that thread/list reports for both threads.
  const std::uint64_t before = unix_millis();
  const Json read = ok("thread/read", {{"threadId", "alpha"}});
  ASSERT_TRUE(read.is_object());
  const std::string session = read.value("sessionId", "");
  EXPECT_TRUE(std::regex_match(session, v4)) << session;
  EXPECT_EQ(read, Json({{"threadId", "alpha"},
                        {"sessionId", session},
                        {"turns", Json::array()},
                        {"memory", true}}));
  // Resuming a thread that already exists answers exactly what thread/read gave, same session
  // included.
  EXPECT_EQ(ok("thread/resume", {{"threadId", "alpha"}}), read);
  EXPECT_EQ(ok("thread/read", {{"threadId", "alpha"}})["sessionId"], session);

  // Resuming an unknown id makes it, just as thread/read does, with a new session.
  const Json resumed = ok("thread/resume", {{"threadId", "beta"}});
  const std::string beta_session = resumed.value("sessionId", "");
  EXPECT_NE(beta_session, session);
  const std::uint64_t after = unix_millis();

  const Json list = ok("thread/list", Json::object());
  ASSERT_EQ(list["threads"].size(), 2u) << list.dump();
  std::set<std::string> listed;
  for (const Json& entry : list["threads"]) {
    const std::string id = entry["threadId"];
    listed.insert(id);
    // A thread without turns is titled by its own id.
    EXPECT_EQ(entry["title"], id);
    EXPECT_EQ(entry["sessionId"], id == "alpha" ? session : beta_session);
    EXPECT_GE(entry["createdMs"].get<std::uint64_t>(), before);
    EXPECT_LE(entry["createdMs"].get<std::uint64_t>(), after);
  }
  EXPECT_EQ(listed, (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(Conversation, TurnRunsReportsAndFreesItsThread) {
  EventReceiver events = client_.subscribe();
  const std::uint64_t before = unix_millis();
  // Only text items count. The image item is skipped even though it carries text, and the two text
  // items are joined with a newline, their spaces kept.
  const Json answer = ok("turn/start", {{"threadId", "t1"},
                                        {"model", "m2"},
                                        {"input",
                                         {{{"type", "text"}, {"text", "first"}},
                                          {{"type", "image"}, {"text", "ignored"}},
                                          {{"type", "text"}, {"text", " second "}}}}});
  ASSERT_EQ(answer.size(), 1u) << answer.dump();
  const std::string turn = answer.value("turnId", "");
  std::smatch m;
  // The middle number is at least the clock reading taken before the call, and the trailing 1
  // counts the turns started on this client.
  ASSERT_TRUE(std::regex_match(turn, m, std::regex(R"(turn-(\d+)-1)"))) << turn;
  EXPECT_GE(std::stoull(m[1]), before);

  EXPECT_EQ(
      next_event(events, "turn/started"),
      Json({{"kind", "notify"},
            {"provider", "fake"},
            {"payload",
             {{"method", "turn/started"}, {"params", {{"threadId", "t1"}, {"turnId", turn}}}}}}));
  const std::vector<TurnRequest> started = client_.started_turns();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].thread_id, "t1");
  EXPECT_EQ(started[0].text, "first\n second ");
  EXPECT_EQ(started[0].model, "m2");
  // turn/start makes a thread it has not seen, with no thread/read needed first.
  EXPECT_TRUE(client_.core().threads().find("t1").has_value()) << "turn/start makes the thread";

  // complete ends the turn with this status text. The turn/completed event carries it as status
  // and also as a turn object whose status is "completed".
  ASSERT_TRUE(client_.complete(turn, "exit status: 0"));
  const Json completed = next_event(events, "turn/completed");
  EXPECT_EQ(completed["payload"]["params"],
            Json({{"threadId", "t1"},
                  {"turnId", turn},
                  {"status", "exit status: 0"},
                  {"turn", {{"id", turn}, {"status", "completed"}, {"error", nullptr}}}}));
  EXPECT_FALSE(client_.complete(turn, "again")) << "a finished turn is no longer registered";

  // The counter is per client, so the second turn ends in -2. No model was given, so the recorded
  // request holds none.
  const std::string next = start_turn("t1");
  EXPECT_TRUE(next.ends_with("-2")) << next;
  EXPECT_EQ(client_.started_turns().back().model, std::nullopt);
  ASSERT_TRUE(client_.complete(next, "done"));
  EXPECT_EQ(next_event(events, "turn/completed")["payload"]["params"]["turnId"], next);
}

TEST_F(Conversation, SecondStartOnABusyThreadNamesTheRunningTurn) {
  EventReceiver events = client_.subscribe();
  const std::string first = start_turn("busy");
  ASSERT_FALSE(first.empty());
  const Json params = {{"threadId", "busy"}, {"input", {{{"type", "text"}, {"text", "again"}}}}};
  // The refusal names the turn that holds the thread, so a caller can interrupt it.
  const Result<Json> second = call("turn/start", params);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "turn already running for thread busy (turnId=" + first + ")");

  const std::string other = start_turn("calm");
  // Only the first start has used a number so far, so the calm thread's turn ends in -2; the
  // refused start did not advance the counter.
  EXPECT_TRUE(other.ends_with("-2")) << "a refused start takes no number: " << other;

  ASSERT_TRUE(client_.complete(first, "ok"));
  // Waiting for turn/completed ensures the thread is released before the retry below.
  next_event(events, "turn/completed");
  EXPECT_TRUE(call("turn/start", params).ok()) << "the thread is free after turn/completed";
}

// Each case uses a fresh receiver and its own thread, named for the case, so turns and events
// never mix between cases.
TEST_F(Conversation, InterruptByThreadOrTurnEndsTheTurn) {
  struct Case {
    const char* name;
    std::function<Json(const std::string& thread, const std::string& turn)> params;
  };
  const Case cases[] = {
      {"by thread",
       [](const std::string& thread, const std::string&) {
         return Json{{"threadId", thread}};
       }},
      {"by turn",
       [](const std::string&, const std::string& turn) {
         return Json{{"turnId", turn}};
       }},
      {"turn wins over thread",
       [](const std::string&, const std::string& turn) {
         // The threadId names a thread with no turn; the turnId alone picks the turn.
         return Json{{"turnId", turn}, {"threadId", "elsewhere"}};
       }},
  };
  for (const Case& c : cases) {
    EventReceiver events = client_.subscribe();
    const std::string thread = std::string("int-") + c.name;
    const std::string turn = start_turn(thread);
    next_event(events, "turn/started");

    EXPECT_EQ(ok("turn/interrupt", c.params(thread, turn)), Json({{"ok", true}, {"turnId", turn}}))
        << c.name;
    const Json completed = next_event(events, "turn/completed");
    // An interrupted turn completes with the status text "interrupted".
    EXPECT_EQ(completed["payload"]["params"]["status"], "interrupted") << c.name;
    EXPECT_EQ(completed["payload"]["params"]["turnId"], turn) << c.name;

    // Interrupting the same turn again succeeds but warns, while interrupting its idle thread is
    // an error. The two ways to target a turn answer differently once it has ended.
    EXPECT_EQ(ok("turn/interrupt", {{"turnId", turn}}),
              Json({{"ok", false}, {"turnId", turn}, {"warning", "turn not active"}}))
        << c.name;
    const Result<Json> idle = call("turn/interrupt", {{"threadId", thread}});
    ASSERT_FALSE(idle.ok()) << c.name;
    EXPECT_EQ(idle.error().message(), "turnId or threadId required");
    // The interrupted turn released its thread, so a new start succeeds and is then completed so
    // TearDown finds nothing running.
    const std::string next = start_turn(thread);
    EXPECT_FALSE(next.empty()) << c.name << ": the thread takes a new turn";
    ASSERT_TRUE(client_.complete(next, "done"));
    next_event(events, "turn/completed");
  }
}

// notify runs the same handler as call. It drops a successful answer and keeps the error message
// unchanged.
TEST_F(Conversation, NotifyRunsTheCallAndKeepsOnlyItsError) {
  EventReceiver events = client_.subscribe();
  const Result<void> started = await(client_.notify(
      "turn/start", {{"threadId", "n"}, {"input", {{{"type", "text"}, {"text", "x"}}}}}));
  ASSERT_TRUE(started.ok());
  const Json event = next_event(events, "turn/started");
  EXPECT_EQ(event["payload"]["params"]["threadId"], "n");

  const Result<void> refused =
      await(client_.notify("turn/start", {{"threadId", "n"}, {"input", 1}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "input required");
  const Result<void> unsupported = await(client_.notify("initialized", Json::object()));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().message(), "unsupported method for fake: initialized");
}

TEST_F(Conversation, RespondResolvesAPendingApprovalOnce) {
  EventReceiver events = client_.subscribe();
  // Approval ids count from 1 on each client. Each request also publishes a server_request event.
  const std::uint64_t first = client_.request_approval("t", "turn-1-1");
  const std::uint64_t second = client_.request_approval("t", "turn-1-1");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Receives the first raw event, the request with id 1, and checks its whole shape.
  const runtime::Received<Event> request = await(events.recv());
  ASSERT_TRUE(request.value.has_value());
  EXPECT_EQ(**request.value, Json({{"kind", "server_request"},
                                   {"payload",
                                    {{"id", 1},
                                     {"method", "fake/approval"},
                                     {"params", {{"threadId", "t"}, {"turnId", "turn-1-1"}}}}}}));

  // Answering the second id publishes a fake/approved event carrying that id and the result as
  // given.
  EXPECT_TRUE(await(client_.respond(second, {{"decision", "accept"}})).ok());
  EXPECT_TRUE(await(client_.respond(second, {{"decision", "again"}})).ok())
      << "unknown ids are ignored";
  EXPECT_TRUE(await(client_.respond(99, nullptr)).ok());
  const Json approved = next_event(events, "fake/approved");
  EXPECT_EQ(approved["payload"]["params"]["id"], second);
  EXPECT_EQ(approved["payload"]["params"]["result"], Json({{"decision", "accept"}}));
  // Approvals never start turns.
  EXPECT_TRUE(client_.started_turns().empty());
}

TEST_F(Conversation, RacingStartsOnOneThreadLetExactlyOneThrough) {
  constexpr int kCallers = 16;
  const Json params = {{"threadId", "race"}, {"input", {{{"type", "text"}, {"text", "go"}}}}};
  // Started from the test's thread, the calls run at the same time on the pool's threads.
  std::vector<test::Pending<Result<Json>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // test::start launches each call without waiting, so all 16 compete for the same thread before
    // any result is read.
    calls.push_back(test::start(pool_.executor(), client_.call("turn/start", params)));
  }
  std::vector<std::string> winners;
  std::vector<std::string> refusals;
  for (auto& call : calls) {
    Result<Json> result = await(call.get());
    if (result) {
      winners.push_back((*result)["turnId"]);
    } else {
      refusals.push_back(result.error().message());
    }
  }
  // Exactly one start wins. Every refusal names the winner's turn id, which shows the check and
  // the registration happen as one step.
  ASSERT_EQ(winners.size(), 1u);
  for (const std::string& refusal : refusals) {
    EXPECT_EQ(refusal, "turn already running for thread race (turnId=" + winners[0] + ")");
  }
  // The core's active turn for the thread is the one the winner reported.
  EXPECT_EQ(client_.core().turns().active_turn("race"), winners[0]);
}

TEST_F(Conversation, ConcurrentFirstUseOfAThreadGivesOneSession) {
  constexpr int kCallers = 16;
  std::vector<test::Pending<Result<Json>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // Alternates read and resume so both first-use paths race to create the same thread.
    const char* method = i % 2 ? "thread/read" : "thread/resume";
    calls.push_back(test::start(pool_.executor(), client_.call(method, {{"threadId", "shared"}})));
  }
  std::set<std::string> sessions;
  for (auto& call : calls) {
    Result<Json> result = await(call.get());
    ASSERT_TRUE(result.ok());
    sessions.insert((*result)["sessionId"].get<std::string>());
  }
  // All 16 answers carry one session, so the thread was created once.
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(ConversationCompletion, RacingEndsOfOneTurnPublishOneCompletion) {
  constexpr int kRacers = 8;
  // Drives Core directly with plain std::threads rather than the pool, to race complete_turn as
  // hard as possible.
  Core core("fake", kEventCapacity);
  EventReceiver receiver = core.subscribe();
  // register_turn hands out the turn id that the racers all try to complete, each with a different
  // status.
  const auto turn_id = core.register_turn("t", TurnHandle{});
  ASSERT_TRUE(turn_id.ok());
  std::atomic<int> published{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      if (core.complete_turn("t", *turn_id, "status " + std::to_string(i))) ++published;
    });
  }
  for (auto& racer : racers) racer.join();
  // Only one complete_turn call returns true, and the thread no longer has an active turn.
  EXPECT_EQ(published.load(), 1);
  EXPECT_FALSE(core.turns().active_turn("t").has_value());
  // The marker event is emitted last, so events_until stops at a known point and every completion
  // published earlier lies before it.
  ASSERT_TRUE(core.emit_turn_event("turn/started", "t", "marker").ok());
  const std::vector<Json> seen = test::run_async([&]() {
    return test::events_until(
        receiver, [](const Json& e) { return e["payload"]["params"]["turnId"] == "marker"; });
  });
  int completions = 0;
  // Counts turn/completed among the events seen. Exactly one means the losing racers published
  // nothing.
  for (const Json& e : seen) completions += test::notification_is("turn/completed")(e) ? 1 : 0;
  EXPECT_EQ(completions, 1) << Json(seen).dump();
}

TEST(ConversationCapacity, ConversationChannelsHoldAtLeastSixteenEvents) {
  struct Case {
    std::size_t requested;
    std::size_t held;
  };
  // Requests below 16 are raised to 16, and larger ones are kept: 0 and 1 hold 16 and 20 holds 20.
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{16, 16}, Case{20, 20}}) {
    EXPECT_EQ(conversation_capacity(c.requested), c.held);
    Core core("fake", c.requested);
    EventReceiver receiver = core.subscribe();
    // Emits held + 1 events, one more than the channel keeps. For a request of 0 that is 17
    // events, numbered 0 to 16.
    for (std::size_t i = 0; i <= c.held; ++i) {
      ASSERT_TRUE(core.emit_turn_event("turn/started", "t", std::to_string(i)).ok());
    }
    // The first recv reports one lost event, and the next yields event "1", so the oldest event,
    // "0", is the one dropped.
    const auto first = test::run_async(receiver.recv());
    const auto kept = test::run_async(receiver.recv());
    EXPECT_EQ(first.lagged, 1u) << "requested " << c.requested;
    ASSERT_TRUE(kept.value.has_value());
    EXPECT_EQ((**kept.value)["payload"]["params"]["turnId"], "1") << "requested " << c.requested;
  }
  EXPECT_EQ(conversation_capacity(kEventCapacity), kEventCapacity);
}

}  // namespace
}  // namespace zorvane::provider::conversation::testing
