/*
 * Checks the conversation bookkeeping helpers with table-driven cases: how approval answers become
 * decisions, how method names and turn input are read, the fixed message and answer texts, and the
 * thread, turn and pending-approval tables. Each case prints its input on failure so a failing row
 * can be found. The two small record types near the middle exist only to show how the thread table
 * treats records with and without their own session id. The turn-table tests also pin down how
 * finishing, re-registering and interrupt lookup interact across threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provider/conversation/approvals.hpp"
#include "provider/conversation/decision.hpp"
#include "provider/conversation/input.hpp"
#include "provider/conversation/thread_table.hpp"
#include "provider/conversation/turn_table.hpp"
#include "provider/conversation/vocabulary.hpp"

namespace zorvane::provider::conversation {
namespace {

// The cases show the rules: a string "decision" is read before "response", and a non-string
// decision falls through to "response". Any "error" key, even a null one, denies. Matching ignores
// case and surrounding spaces. Near misses such as "accepted" deny, and so do empty strings and
// answers that are not objects.
TEST(ReadDecision, AllowsOnlyWhatTheUserAllowedAndDeniesEverythingElse) {
  struct Case {
    Json answer;
    Decision expected;
  };
  const Case cases[] = {
      {Json{{"decision", "accept"}}, Decision::Allow},
      {Json{{"decision", " Approve "}}, Decision::Allow},
      {Json{{"decision", "once"}}, Decision::Allow},
      {Json{{"decision", "yes"}}, Decision::Allow},
      {Json{{"decision", "acceptForSession"}}, Decision::AllowForSession},
      {Json{{"decision", "always"}}, Decision::AllowForSession},
      {Json{{"decision", "APPROVE_FOR_SESSION"}}, Decision::AllowForSession},
      {Json{{"response", "allow"}}, Decision::Allow},
      {Json{{"decision", "deny"}, {"response", "allow"}}, Decision::Deny},
      {Json{{"decision", 1}, {"response", "always"}}, Decision::AllowForSession},
      {Json{{"decision", "decline"}}, Decision::Deny},
      {Json{{"decision", "cancel"}}, Decision::Deny},
      {Json{{"decision", "accepted"}}, Decision::Deny},
      {Json{{"decision", ""}}, Decision::Deny},
      {Json{{"decision", true}}, Decision::Deny},
      {Json::object(), Decision::Deny},
      {Json(nullptr), Decision::Deny},
      {Json("accept"), Decision::Deny},
      {Json{{"error", {{"message", "boom"}}}}, Decision::Deny},
      {Json{{"error", nullptr}, {"decision", "accept"}}, Decision::Deny},
  };
  // The dumped answer identifies which row failed.
  for (const Case& c : cases) EXPECT_EQ(read_decision(c.answer), c.expected) << c.answer.dump();
}

// Only exact, case-sensitive names match; a trailing slash, a bare prefix or the empty string give
// Unsupported.
TEST(ParseMethod, WholeNamesOnly) {
  struct Case {
    const char* name;
    Method method;
  };
  const Case cases[] = {
      {"thread/list", Method::ThreadList},
      {"thread/read", Method::ThreadRead},
      {"thread/resume", Method::ThreadResume},
      {"turn/start", Method::TurnStart},
      {"turn/interrupt", Method::TurnInterrupt},
      {"turn/start/", Method::Unsupported},
      {"thread/", Method::Unsupported},
      {"THREAD/LIST", Method::Unsupported},
      {"", Method::Unsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_method(c.name), c.method) << c.name;
}

// A line feed goes in only when the text gathered so far is non-empty. So {"", "b"} gives "b", but
// {"a", "", "c"} gives "a\n\nc". Non-text items, non-string types or texts, and input that is not
// an array all add nothing, and no whitespace is trimmed.
TEST(InputText, JoinsTextItemsWithLineFeeds) {
  struct Case {
    Json input;
    const char* text;
  };
  const Case cases[] = {
      {Json::array(), ""},
      {{{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}},
       "a\nb"},
      {{{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", "b"}}}, "b"},
      {{{{"type", "text"}, {"text", "a"}},
        {{"type", "text"}, {"text", ""}},
        {{"type", "text"}, {"text", "c"}}},
       "a\n\nc"},
      {{{{"type", "text"}, {"text", " a\n"}}, {{"type", "text"}, {"text", "\tb "}}}, " a\n\n\tb "},
      {{{{"type", "text"}, {"text", 1}},
        {{"text", "no type"}},
        {{"type", 3}, {"text", "x"}},
        "text",
        7,
        nullptr},
       ""},
      {{{{"type", "text"}, {"text", "\u65e5\u672c"}},
        {{"type", "text"}, {"text", "x"}, {"extra", true}}},
       "\u65e5\u672c\nx"},
      {"not an array", ""},
      {{{"type", "text"}, {"text", "object"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_input_text(c.input), c.text) << c.input.dump();
}

// A missing, null or non-array "input" fails with "input required". Input whose joined text is
// empty or only whitespace, including U+2003 and CR LF, fails with "input text required". Any
// other text comes back untrimmed.
TEST(InputText, TurnTextChecksInputThenVisibleText) {
  struct Case {
    Json params;
    const char* text;  // expected text, or nullptr when error
    // Expected error message, used only when text is nullptr.
    const char* error;
  };
  const Case cases[] = {
      {Json::object(), nullptr, "input required"},
      {nullptr, nullptr, "input required"},
      {{{"input", nullptr}}, nullptr, "input required"},
      {{{"input", {{"type", "text"}}}}, nullptr, "input required"},
      {{{"input", Json::array()}}, nullptr, "input text required"},
      {{{"input", {{{"type", "text"}, {"text", "\u2003\r\n"}}}}}, nullptr, "input text required"},
      {{{"input", {{{"type", "text"}, {"text", "  keep  "}}}}}, "  keep  ", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> text = turn_input_text(c.params);
    if (c.text) {
      ASSERT_TRUE(text.ok()) << c.params.dump();
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text.ok()) << c.params.dump();
      EXPECT_EQ(text.error().message(), c.error) << c.params.dump();
    }
  }
}

// The dumps show keys in sorted order, "preview" always present and empty, and a "warning" added
// only when an interrupt found no active turn.
TEST(Vocabulary, FixedTextsAndAnswers) {
  EXPECT_EQ(turn_already_running("t 1", "turn-9-3").message(),
            "turn already running for thread t 1 (turnId=turn-9-3)");
  EXPECT_EQ(unsupported_method("opencode", "x/y").message(),
            "unsupported method for opencode: x/y");
  EXPECT_EQ(thread_list_entry("t", "title", "s", 17).dump(),
            R"({"createdMs":17,"preview":"","sessionId":"s","threadId":"t","title":"title"})");
  EXPECT_EQ(thread_read_answer("t", "s", Json::array(), true).dump(),
            R"({"memory":true,"sessionId":"s","threadId":"t","turns":[]})");
  EXPECT_EQ(thread_resume_answer("t", "s", Json::array({1}), false).dump(),
            R"({"memory":false,"sessionId":"s","threadId":"t","turns":[1]})");
  EXPECT_EQ(turn_start_answer("turn-1-1").dump(), R"({"turnId":"turn-1-1"})");
  EXPECT_EQ(interrupt_answer(true, "u").dump(), R"({"ok":true,"turnId":"u"})");
  EXPECT_EQ(interrupt_answer(false, "u").dump(),
            R"({"ok":false,"turnId":"u","warning":"turn not active"})");
}

// Carries its own session id, so session_of should return it rather than the thread id.
struct SessionThread {
  std::uint64_t created_ms = 0;
  std::string session_id;
};
// Has no session id, so session_of falls back to the thread id.
struct PlainThread {
  std::uint64_t created_ms = 0;
};

TEST(ThreadTable, SessionIsTheRecordsOwnOrTheThreadId) {
  EXPECT_EQ(session_of("t", SessionThread{1, "s"}), "s");
  EXPECT_EQ(session_of("t", PlainThread{1}), "t");
  // created_ms must come from unix_millis taken during the call, bracketed by the readings before
  // and after.
  const std::uint64_t before = unix_millis();
  const SessionThread fresh = new_session_thread<SessionThread>();
  EXPECT_GE(fresh.created_ms, before);
  EXPECT_LE(fresh.created_ms, unix_millis());
  // A fresh record gets a 36-character session id.
  EXPECT_EQ(fresh.session_id.size(), 36u);
}

// Eight threads race ensure on one key, each with a factory that would make a different record.
// All must read back the single record that was stored.
TEST(ThreadTable, RacingFirstUsesAllGetTheRecordThatWasStored) {
  ThreadTable<SessionThread> table;
  constexpr int kThreads = 8;
  std::vector<std::string> seen(kThreads);
  {
    // jthread joins in its destructor, so every thread has written to seen before the checks below
    // run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        seen[t] =
            table.ensure("shared",
                         [t] {
                           return SessionThread{1, "made by " + std::to_string(t)};
                         })
                .session_id;
      });
    }
  }
  // One distinct session id means every caller got the same stored record, whichever factory won.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  ASSERT_TRUE(table.find("shared").has_value());
  EXPECT_EQ(table.find("shared")->session_id, seen[0]);
  // insert refuses a key that is already present and does not overwrite it.
  EXPECT_FALSE(table.insert("shared", SessionThread{2, "other"})) << "an existing record stays";
  EXPECT_TRUE(table.insert("next", SessionThread{2, "other"}));
  // The snapshot is ordered by key, so "next" comes before "shared" whatever the insertion order.
  const auto all = table.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "next");
  EXPECT_EQ(all[1].first, "shared");
}

// A thread holds at most one running turn. finish removes the named turn and clears the named
// thread's entry only when it still points at that turn.
TEST(TurnTable, OneRunningTurnPerThreadAndFinishFreesOnlyItsOwn) {
  TurnTable<int> table;
  ASSERT_TRUE(table.register_turn("t", "turn-1", 1).ok());
  const Result<void> busy = table.register_turn("t", "turn-2", 2);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "turn already running for thread t (turnId=turn-1)");
  EXPECT_FALSE(table.contains("turn-2")) << "a refused turn is not registered";
  ASSERT_TRUE(table.register_turn("u", "turn-3", 3).ok());
  EXPECT_EQ(table.thread_of("turn-3"), "u");
  EXPECT_EQ(table.thread_of("turn-9"), std::nullopt);

  int signalled = 0;
  // with_turn calls the callback on the stored handle and reports whether the turn was found. For
  // the refused turn-2 the callback never runs, so signalled stays 1.
  EXPECT_TRUE(table.with_turn("turn-1", [&](int& handle) { signalled = handle; }));
  EXPECT_EQ(signalled, 1);
  EXPECT_FALSE(table.with_turn("turn-2", [&](int&) { signalled = -1; }));
  EXPECT_EQ(signalled, 1);

  // Finishing a turn that no longer holds its thread leaves the thread's turn alone.
  EXPECT_TRUE(table.finish("u", "turn-1")) << "the first finish removes the turn";
  EXPECT_FALSE(table.contains("turn-1"));
  EXPECT_EQ(table.active_turn("u"), "turn-3");
  EXPECT_EQ(table.active_turn("t"), "turn-1") << "thread t was named by another call";
  // This second finish returns false, yet it still clears thread t, which is what lets turn-4
  // register just below.
  EXPECT_FALSE(table.finish("t", "turn-1")) << "the turn was removed before";
  EXPECT_EQ(table.active_turn("t"), std::nullopt);
  EXPECT_TRUE(table.register_turn("t", "turn-4", 4).ok());
}

// A string turnId is taken as is, even if it is not registered. A non-string turnId is ignored and
// the thread's running turn is used instead. An idle thread, a null turnId, an empty object or
// non-object params all fail with the same message.
TEST(TurnTable, InterruptTargetPrefersTurnIdThenThreadsRunningTurn) {
  TurnTable<int> table;
  ASSERT_TRUE(table.register_turn("busy", "turn-1", 1).ok());
  struct Case {
    Json params;
    const char* target;  // nullptr: error
  };
  const Case cases[] = {
      {{{"turnId", "turn-7"}}, "turn-7"}, {{{"turnId", "turn-7"}, {"threadId", "busy"}}, "turn-7"},
      {{{"threadId", "busy"}}, "turn-1"}, {{{"turnId", 1}, {"threadId", "busy"}}, "turn-1"},
      {{{"threadId", "idle"}}, nullptr},  {{{"turnId", nullptr}}, nullptr},
      {Json::object(), nullptr},          {"busy", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> target = table.interrupt_target(c.params);
    if (c.target) {
      ASSERT_TRUE(target.ok()) << c.params.dump();
      EXPECT_EQ(*target, c.target) << c.params.dump();
    } else {
      ASSERT_FALSE(target.ok()) << c.params.dump();
      EXPECT_EQ(target.error().message(), "turnId or threadId required");
    }
  }
}

// Ids start at 1 and increase by one per add. take removes a record once. take_if removes every
// match and returns its id with its value, leaving only "a" here.
TEST(PendingApprovals, IdsCountFromOneAndAnswersTakeOnce) {
  PendingApprovals<std::string> pending;
  EXPECT_EQ(pending.add("a"), 1u);
  EXPECT_EQ(pending.add("b"), 2u);
  EXPECT_EQ(pending.add("c"), 3u);
  EXPECT_EQ(pending.take(2), "b");
  EXPECT_EQ(pending.take(2), std::nullopt);
  EXPECT_EQ(pending.take(42), std::nullopt);
  const auto taken = pending.take_if([](std::uint64_t, const std::string& v) { return v == "c"; });
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], (std::pair<std::uint64_t, std::string>{3, "c"}));
  EXPECT_EQ(pending.size(), 1u);
  // The counter keeps going after takes, so 4 follows 3 even though 2 and 3 are gone.
  EXPECT_EQ(pending.add("d"), 4u) << "ids are never reused";
}

// restore puts a taken record back under its old id without advancing the counter, so the next add
// still gets id + 1.
TEST(PendingApprovals, ARestoredRecordCanBeAnsweredAgainUnderItsId) {
  PendingApprovals<std::string> pending;
  const std::uint64_t id = pending.add("ask");
  std::optional<std::string> taken = pending.take(id);
  ASSERT_TRUE(taken);
  pending.restore(id, std::move(*taken));
  EXPECT_EQ(pending.take(id), "ask");
  EXPECT_EQ(pending.add("next"), id + 1) << "restoring draws no id";
}

}  // namespace
}  // namespace zorvane::provider::conversation
