// The adapters that run one process per turn (Claude Code, Gemini CLI), each driven through
// ProviderClient against a small fake CLI of ours: the requests, the turn rules, the stream
// events and how turns end.

#include "provider/conversation/process_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "provider/claude/claude.hpp"
#include "provider/gemini/gemini.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"

namespace zorvane::provider::conversation {
namespace {

namespace asio = boost::asio;
using test::notification_is;

// The fake CLI script, found through the ZV_SOURCE_DIR macro. Its behaviour is steered by markers
// in the prompt such as [exit 3], [sleep] and [quiet].
const std::string kFakeCli = ZV_SOURCE_DIR "/tests/fakes/turn_cli/fake_turn_cli.js";

// One adapter under test: its name, used for test names and expected texts, and a coroutine that
// builds a client for a given program path.
struct Adapter {
  std::string name;
  std::function<asio::awaitable<Result<std::shared_ptr<ProviderClient>>>(asio::any_io_executor,
                                                                         std::string bin)>
      create;
};

// Lets gtest print a parameter by its adapter name.
void PrintTo(const Adapter& adapter, std::ostream* os) {
  *os << adapter.name;
}

// Both factories set only the program path, so both adapters run the same fake CLI.
const Adapter kAdapters[] = {
    {"claude",
     [](asio::any_io_executor ex, std::string bin) {
       claude::ClaudeSettings settings;
       settings.bin = std::move(bin);
       return claude::create_client(std::move(ex), std::move(settings));
     }},
    {"gemini",
     [](asio::any_io_executor ex, std::string bin) {
       gemini::GeminiSettings settings;
       settings.bin = std::move(bin);
       return gemini::create_client(std::move(ex), std::move(settings));
     }},
};

Json text_input(const std::string& text) {
  return Json::array({{{"type", "text"}, {"text", text}}});
}

/// Accepts the events of one turn whose method is `method`.
test::EventMatch turn_event_is(const std::string& method, const std::string& turn_id) {
  // Matches on turnId too, since several turns' events share one receiver.
  return [method, turn_id](const Json& e) {
    return notification_is(method)(e) && e["payload"]["params"].value("turnId", "") == turn_id;
  };
}

class ProcessAdapter : public testing::TestWithParam<Adapter> {
 protected:
  // Each test starts with a client running the fake CLI. make is also used for clients on other
  // programs.
  void SetUp() override { client_ = make(kFakeCli); }

  // On failure records the error report and returns null. Callers that need a client assert on it.
  std::shared_ptr<ProviderClient> make(const std::string& bin) {
    auto client = pool_.run(GetParam().create(pool_.executor(), bin));
    if (!client.ok()) ADD_FAILURE() << client.error().report();
    return client.ok() ? *client : nullptr;
  }

  const std::string& provider() const { return GetParam().name; }

  // Defaults to the fixture's client; tests with a client of their own pass it.
  Result<Json> call(const std::string& method, Json params, ProviderClient* client = nullptr) {
    ProviderClient& target = client != nullptr ? *client : *client_;
    return pool_.run(target.call(method, std::move(params)));
  }

  std::string start_turn(const std::string& thread_id, const std::string& text,
                         ProviderClient* client = nullptr) {
    const Result<Json> answer =
        call("turn/start", {{"threadId", thread_id}, {"input", text_input(text)}}, client);
    if (!answer.ok()) {
      ADD_FAILURE() << "turn/start: " << answer.error().message();
      return "";
    }
    return answer->value("turnId", "");
  }

  /// The events of one turn up to its "turn/completed" (the last element).
  std::vector<Json> turn_events(EventReceiver& events, const std::string& turn_id) {
    // events_until also collects other turns' events up to this turn's completion. They are
    // filtered out, and the last kept event must be turn/completed.
    std::vector<Json> seen =
        pool_.run(test::events_until(events, turn_event_is("turn/completed", turn_id)));
    std::vector<Json> own;
    for (Json& e : seen) {
      if (e["payload"]["params"].value("turnId", "") == turn_id) own.push_back(std::move(e));
    }
    if (own.empty() || !notification_is("turn/completed")(own.back())) {
      ADD_FAILURE() << "no turn/completed for " << turn_id << " among " << Json(seen).dump();
    }
    return own;
  }

  // The status text of a turn/completed event, when events ends with one.
  static std::string status_of(const std::vector<Json>& events) {
    return events.empty() ? "" : events.back()["payload"]["params"].value("status", "");
  }

  /// Ends the turns still running, so that no fake CLI outlives the test.
  void TearDown() override {
    // client_ can be null when make failed. Running threads are found through thread/list and
    // interrupted, ignoring errors from idle ones.
    if (!client_) return;
    const Result<Json> threads = call("thread/list", Json::object());
    if (!threads.ok()) return;
    for (const Json& thread : (*threads)["threads"]) {
      (void)call("turn/interrupt", {{"threadId", thread["threadId"]}});
    }
  }

  // pool_ is declared first, so client_ is released before the pool it runs on.
  test::AsyncPool pool_;
  std::shared_ptr<ProviderClient> client_;
};

TEST_P(ProcessAdapter, RequestsAreCheckedAndThreadsKeepTheirSession) {
  struct Case {
    const char* method;
    Json params;
    std::string error;
  };
  // The same request checks as the fake client. The unsupported-method message names the adapter.
  const Case cases[] = {
      {"thread/read", Json::object(), "threadId required"},
      {"turn/start", {{"threadId", "t"}, {"input", "text"}}, "input required"},
      {"turn/start", {{"threadId", "t"}, {"input", text_input(" \n ")}}, "input text required"},
      {"turn/interrupt", {{"threadId", "idle"}}, "turnId or threadId required"},
      {"thread/start", Json::object(), "unsupported method for " + provider() + ": thread/start"},
  };
  for (const Case& c : cases) {
    const Result<Json> result = call(c.method, c.params);
    ASSERT_FALSE(result.ok()) << c.method << " " << c.params.dump();
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(*call("turn/interrupt", {{"turnId", "turn-1-1"}}),
            Json({{"ok", false}, {"turnId", "turn-1-1"}, {"warning", "turn not active"}}));
  // notify reports the same validation error as call.
  const Result<void> notified = pool_.run(client_->notify("thread/read", Json::object()));
  ASSERT_FALSE(notified.ok());
  EXPECT_EQ(notified.error().message(), "threadId required");

  const Json read = *call("thread/read", {{"threadId", "alpha"}});
  const std::string session = read.value("sessionId", "");
  // 36 characters, the length of a UUID written as text.
  EXPECT_EQ(session.size(), 36u) << read.dump();
  // memory is false only for gemini.
  EXPECT_EQ(read, Json({{"memory", provider() != "gemini"},
                        {"sessionId", session},
                        {"threadId", "alpha"},
                        {"turns", Json::array()}}));
  EXPECT_EQ(*call("thread/resume", {{"threadId", "alpha"}}), read);
  const std::string beta = (*call("thread/resume", {{"threadId", "beta"}}))["sessionId"];
  EXPECT_NE(beta, session);
  const Json list = *call("thread/list", Json::object());
  std::set<std::string> listed;
  for (const Json& entry : list["threads"]) {
    EXPECT_EQ(entry["title"], entry["threadId"]);
    EXPECT_EQ(entry["sessionId"], entry["threadId"] == "alpha" ? session : beta);
    listed.insert(entry["threadId"].get<std::string>());
  }
  EXPECT_EQ(listed, (std::set<std::string>{"alpha", "beta"}));
}

TEST_P(ProcessAdapter, ATurnStreamsEveryNonBlankLineAndEndsWithTheExitText) {
  EventReceiver events = client_->subscribe();
  // The prompt has a newline and words that look like options, and ends with a marker that asks
  // the fake CLI to exit with status 3.
  const std::string prompt = "-y do it\nline2 --version [exit 3]";
  const std::string turn = start_turn("t", prompt);
  const std::vector<Json> seen = turn_events(events, turn);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(notification_is("turn/started")(seen.front())) << seen.front().dump();
  // The exit status becomes the completion status: [exit 3] gives "exit status: 3".
  EXPECT_EQ(status_of(seen), "exit status: 3");
  // The two streams are separate pipes: order holds within each, not across them.
  std::vector<Json> out;
  std::vector<Json> err;
  for (const Json& e : seen) {
    EXPECT_EQ(e.value("provider", ""), provider());
    // Each line the process writes arrives as a "<provider>/stream" event, with its stream name
    // and raw text, plus parsed json when the line is JSON.
    if (!notification_is(provider() + "/stream")(e)) continue;
    const Json& params = e["payload"]["params"];
    (params.value("stream", "") == "stderr" ? err : out).push_back(params);
  }
  ASSERT_EQ(out.size(), 2u) << Json(seen).dump();
  const Json& init = out[0];
  EXPECT_EQ(init["stream"], "stdout");
  ASSERT_TRUE(init.contains("json")) << init.dump();
  // raw is compared with json.dump(), so the line the fake CLI wrote must be exactly the compact
  // form nlohmann produces.
  EXPECT_EQ(init["raw"], init["json"].dump());
  EXPECT_EQ(init["json"]["prompt"], prompt) << "the prompt reached the CLI whole, as text";
  // Neither argv entry contains the prompt's second line, so the prompt travelled another way than
  // the command line.
  for (const Json& arg : init["json"]["argv"]) {
    EXPECT_EQ(arg.get<std::string>().find("line2"), std::string::npos)
        << "the prompt is no argument, which any user could read: " << arg;
  }
  EXPECT_EQ(
      out[1],
      Json({{"raw", "plain text"}, {"stream", "stdout"}, {"threadId", "t"}, {"turnId", turn}}));
  EXPECT_EQ(
      err, std::vector<Json>{
               Json({{"raw", "note"}, {"stream", "stderr"}, {"threadId", "t"}, {"turnId", turn}})});
}

TEST_P(ProcessAdapter, OneTurnPerThreadAndInterruptsEndTheRunningOne) {
  EventReceiver events = client_->subscribe();
  for (const bool by_thread : {true, false}) {
    // [sleep] keeps the process running until it is interrupted. The loop tests interrupting by
    // thread, then by turn, on the same thread.
    const std::string turn = start_turn("busy", "[sleep]");
    ASSERT_FALSE(turn.empty());
    // Waits for the fake CLI's "sleeping" line, so the process is surely running before the second
    // start and the interrupt.
    const auto sleeping = pool_.run(test::next_event(events, [&](const Json& e) {
      if (!turn_event_is(provider() + "/stream", turn)(e)) return false;
      const Json& params = e["payload"]["params"];
      return params.contains("json") && params["json"].is_object() &&
             params["json"].value("type", "") == "sleeping";
    }));
    ASSERT_TRUE(sleeping.has_value());
    const Result<Json> second =
        call("turn/start", {{"threadId", "busy"}, {"input", text_input("again")}});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "turn already running for thread busy (turnId=" + turn + ")");
    // Another thread runs a full turn while busy is held, so the one-turn limit is per thread.
    const std::string other = start_turn("calm", "elsewhere");
    EXPECT_EQ(status_of(turn_events(events, other)), "exit status: 0");

    const Json target = by_thread ? Json{{"threadId", "busy"}} : Json{{"turnId", turn}};
    EXPECT_EQ(*call("turn/interrupt", target), Json({{"ok", true}, {"turnId", turn}}));
    EXPECT_EQ(status_of(turn_events(events, turn)), "interrupted");
    EXPECT_EQ(*call("turn/interrupt", {{"turnId", turn}}),
              Json({{"ok", false}, {"turnId", turn}, {"warning", "turn not active"}}));
  }
  // After both interrupts the busy thread accepts and completes a new turn.
  EXPECT_EQ(status_of(turn_events(events, start_turn("busy", "free again"))), "exit status: 0");
}

TEST_P(ProcessAdapter, AnInterruptRightAfterTheStartIsNotLost) {
  EventReceiver events = client_->subscribe();
  for (int i = 0; i < 5; ++i) {
    const Json params = {{"threadId", "quick"}, {"input", text_input("[sleep]")}};
    // Starts and interrupts in one coroutine with nothing awaited between, five times over. Each
    // interrupt must reach a turn whose process may still be starting.
    const Result<Json> interrupted = pool_.run([&]() -> asio::awaitable<Result<Json>> {
      auto started = co_await client_->call("turn/start", params);
      if (!started.ok()) co_return started;
      const Json target{{"turnId", (*started)["turnId"]}};
      co_return co_await client_->call("turn/interrupt", target);
    });
    ASSERT_TRUE(interrupted.ok()) << interrupted.error().message();
    EXPECT_EQ((*interrupted)["ok"], true);
    const std::vector<Json> seen = turn_events(events, (*interrupted)["turnId"]);
    EXPECT_EQ(status_of(seen), "interrupted");
  }
}

TEST_P(ProcessAdapter, ThreadsKeepTheirTurnsAndAreTitledByTheirFirstPrompt) {
  EventReceiver events = client_->subscribe();
  const std::string prompt = "  Please fix\nthe build " + std::string(100, 'x');
  const std::string first = start_turn("h", prompt);
  const std::vector<Json> seen = turn_events(events, first);
  ASSERT_GE(seen.size(), 4u);
  // The prompt is published as item/started, then item/completed with the same item, right after
  // turn/started.
  EXPECT_EQ(seen[1]["payload"]["method"], "item/started");
  EXPECT_EQ(seen[1]["payload"]["params"]["item"], seen[2]["payload"]["params"]["item"]);
  EXPECT_EQ(seen[2], Json({{"kind", "notify"},
                           {"provider", provider()},
                           {"payload",
                            {{"method", "item/completed"},
                             {"params",
                              {{"threadId", "h"},
                               {"turnId", first},
                               {"item",
                                {{"type", "userMessage"},
                                 {"id", first + "-user"},
                                 {"content", {{{"type", "text"}, {"text", prompt}}}}}}}}}}}))
      << "the prompt is the turn's first item, after turn/started";
  EXPECT_EQ(seen.back()["payload"]["params"]["turn"],
            Json({{"id", first}, {"status", "completed"}, {"error", nullptr}}));
  // A turn ending with exit status 3 is stored as failed with a readable message.
  const std::string failing = start_turn("h", "[exit 3]");
  turn_events(events, failing);

  const Json read = *call("thread/read", {{"threadId", "h"}});
  ASSERT_EQ(read["turns"].size(), 2u) << read.dump();
  EXPECT_EQ(read["turns"][0]["id"], first);
  EXPECT_EQ(read["turns"][0]["items"][0], seen[2]["payload"]["params"]["item"]);
  EXPECT_EQ(read["turns"][1],
            Json({{"id", failing},
                  {"status", "failed"},
                  {"error", {{"message", "the CLI exited with status 3"}}},
                  {"items",
                   {{{"type", "userMessage"},
                     {"id", failing + "-user"},
                     {"content", {{{"type", "text"}, {"text", "[exit 3]"}}}}}}}}));
  EXPECT_EQ(read["memory"], provider() != "gemini") << "gemini turns know only their prompt";
  // thread/resume carries the same stored turns as thread/read.
  EXPECT_EQ((*call("thread/resume", {{"threadId", "h"}}))["turns"], read["turns"]);

  // The prompt collapses to "Please fix the build " (21 characters) followed by 100 x's. Cut at 80
  // characters that keeps 59 x's, then the ellipsis.
  const std::string title = "Please fix the build " + std::string(59, 'x') + "…";
  (void)call("thread/read", {{"threadId", "untouched"}});
  const Json listed = *call("thread/list", Json::object());
  for (const Json& entry : listed["threads"]) {
    if (entry["threadId"] == "h") {
      EXPECT_EQ(entry["title"], title);
      EXPECT_EQ(entry["preview"], title);
    } else {
      EXPECT_EQ(entry["title"], "untouched") << "a thread without turns keeps its id as title";
      EXPECT_EQ(entry["preview"], "");
    }
  }
}

TEST_P(ProcessAdapter, APromptLongerThanAnArgumentMayBeArrivesWhole) {
  EventReceiver events = client_->subscribe();
  // 300000 bytes, more than Linux accepts as a single argument string (131072 bytes), so the
  // prompt must reach the CLI some other way.
  const std::string prompt(300000, 'p');
  const std::vector<Json> seen = turn_events(events, start_turn("long", prompt));
  EXPECT_EQ(status_of(seen), "exit status: 0");
  bool arrived = false;
  for (const Json& e : seen) {
    const Json& params = e["payload"]["params"];
    if (params.contains("json") && params["json"].is_object() &&
        params["json"].contains("prompt")) {
      // The last event carrying a prompt decides.
      arrived = params["json"]["prompt"] == prompt;
    }
  }
  EXPECT_TRUE(arrived);
}

TEST_P(ProcessAdapter, AProcessThatCannotStartEndsTheTurnAsASpawnError) {
  struct Case {
    std::string bin;
    std::string prompt;
    std::string cause;
  };
  // A missing program, and a prompt holding a NUL byte, which the constructed string keeps because
  // its length of 12 is given.
  std::vector<Case> cases = {
      {"/nonexistent/zv-provider-cli", "hello", "No such file or directory (os error 2)"},
      {kFakeCli, std::string("before\0after", 12), "the prompt holds a NUL byte"},
  };
  if (provider() == "gemini") {
    // gemini would cut a longer prompt short.
    cases.push_back({kFakeCli, std::string((std::size_t{8} << 20) + 1, 'p'),
                     "the prompt is 8388609 bytes long, more than the 8388608 the program reads"});
  }
  for (const Case& c : cases) {
    const std::shared_ptr<ProviderClient> client = make(c.bin);
    ASSERT_TRUE(client);
    EventReceiver events = client->subscribe();
    const std::string turn = start_turn("t", c.prompt, client.get());
    const std::vector<Json> seen = turn_events(events, turn);
    // turn/started, the prompt started and completed, the error, turn/completed.
    ASSERT_EQ(seen.size(), 5u) << Json(seen).dump();
    EXPECT_EQ(seen[2]["payload"]["params"]["item"]["type"], "userMessage") << seen[2].dump();
    const std::string error = seen[3]["payload"]["params"].value("message", "");
    EXPECT_TRUE(notification_is(provider() + "/error")(seen[3])) << seen[3].dump();
    EXPECT_TRUE(error.starts_with("failed to spawn " + provider() + ": ")) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    // The error reads "failed to spawn <provider>: <cause>". The text after the first ": " must
    // reappear as the status after "spawn error: " and as the turn's error message.
    const std::string cause = error.substr(error.find(": ") + 2);
    EXPECT_EQ(status_of(seen), "spawn error: " + cause);
    EXPECT_EQ(seen[4]["payload"]["params"]["turn"]["error"]["message"], cause);
    // A failed spawn releases the thread. [quiet] runs a turn that is only awaited.
    const std::string next = start_turn("t", "[quiet]", client.get());
    ASSERT_FALSE(next.empty()) << "the thread is free";
    turn_events(events, next);
  }
}

TEST_P(ProcessAdapter, TurnsOfManyThreadsRunTogetherAndEachEndsOnce) {
  constexpr int kThreads = 8;
  EventReceiver events = client_->subscribe();
  std::set<std::string> turns;
  // Eight threads, each starting one turn before any completion is awaited, so the processes run
  // at the same time.
  for (int i = 0; i < kThreads; ++i) turns.insert(start_turn("many-" + std::to_string(i), "go"));
  ASSERT_EQ(turns.size(), static_cast<std::size_t>(kThreads));
  std::multiset<std::string> completed;
  // Collects completions into a multiset, so a duplicate completion would show up as a mismatch.
  pool_.run([&]() -> asio::awaitable<void> {
    while (completed.size() < turns.size()) {
      auto e = co_await test::next_event(events, notification_is("turn/completed"));
      CO_ASSERT_TRUE(e.has_value());
      completed.insert((*e)["payload"]["params"]["turnId"].get<std::string>());
    }
  });
  EXPECT_EQ(completed, std::multiset<std::string>(turns.begin(), turns.end()));
  const Json list = *call("thread/list", Json::object());
  EXPECT_EQ(list["threads"].size(), static_cast<std::size_t>(kThreads));
}

// Runs every ProcessAdapter test once per adapter, named after it.
INSTANTIATE_TEST_SUITE_P(Adapters, ProcessAdapter, testing::ValuesIn(kAdapters),
                         [](const testing::TestParamInfo<Adapter>& info) {
                           return info.param.name;
                         });

/// An adapter whose turn runs its prompt with sh and whose output observer runs out of memory
/// on the line "boom" (the failure is injected there).
class InjectedFailureConversation final : public ProcessConversation {
 public:
  // The provider name "inject" prefixes its event methods, and 64 is the event capacity.
  explicit InjectedFailureConversation(asio::any_io_executor ex)
      : ProcessConversation(std::move(ex), "inject", 64) {}
  // Approvals are never requested here, so responses are accepted and ignored.
  asio::awaitable<Result<void>> respond(std::uint64_t, Json) override { co_return Result<void>(); }

 protected:
  asio::awaitable<void> run_turn(TurnStart turn, InterruptReceiver& interrupt) override {
    // Runs the prompt text as a shell script, so a test controls the output line by line.
    TurnCommand command{"/bin/sh", {"-c", turn.text}, {}};
    // Throws from the observer on the line "boom", the way a failing allocation would surface
    // inside the output handling.
    TurnLineObserver observe = [](std::string_view, const std::string& line) {
      if (line == "boom") throw std::bad_alloc();
    };
    co_await run_command(turn, std::move(command), interrupt, std::move(observe));
  }
};

TEST(ProcessConversationTest, ATurnWhoseWorkDiesEndsOnceSayingWhyAndTheThreadGoesOn) {
  test::AsyncPool pool;
  auto client = std::make_shared<InjectedFailureConversation>(pool.executor());
  EventReceiver events = client->subscribe();
  // Starts a turn running script on thread "t" and returns its events up to its turn/completed.
  const auto run_turn = [&](const std::string& script) {
    const Json params{{"threadId", "t"}, {"input", text_input(script)}};
    const Result<Json> answer = pool.run(client->call("turn/start", params));
    EXPECT_TRUE(answer.ok());
    const std::string turn = answer.ok() ? answer->value("turnId", "") : "";
    return pool.run(test::events_until(events, turn_event_is("turn/completed", turn)));
  };
  // sleep 1 gives the process time to print "three" after the failure, which must not be
  // forwarded.
  const std::vector<Json> failed = run_turn("echo one; echo boom; sleep 1; echo three");
  ASSERT_FALSE(failed.empty());
  // The turn ends with the exception's text as its status and is reported by exactly one
  // inject/error event.
  EXPECT_EQ(failed.back()["payload"]["params"]["status"], "turn failed: std::bad_alloc");
  std::vector<std::string> errors;
  for (const Json& e : failed) {
    if (notification_is("inject/error")(e)) errors.push_back(e["payload"]["params"]["message"]);
    EXPECT_NE(e["payload"]["params"].value("raw", ""), "three") << "read on after the failure";
  }
  EXPECT_EQ(errors, std::vector<std::string>{"turn failed: std::bad_alloc"});
  // The thread accepts a new turn after the failure, and that turn exits with status 0.
  const std::vector<Json> next = run_turn("echo fine");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back()["payload"]["params"]["status"], "exit status: 0");
}

}  // namespace
}  // namespace zorvane::provider::conversation
