/*
 * Checks the pure helpers that shape conversation data. turn_outcome maps a provider's status text
 * to completed, interrupted or failed, with an error message. bound_text and the item builders cut
 * long text and say how much was cut. item_notification wraps a step with its thread and turn.
 * title_of and Transcript keep each thread's turns, items and title within fixed bounds.
 */
#include "provider/conversation/items.hpp"

#include <gtest/gtest.h>

#include <string>

#include "provider/conversation/transcript.hpp"

namespace zorvane::provider::conversation {
namespace {

TEST(TurnOutcome, ProviderStatusTextsInTheConsolesWords) {
  struct Case {
    const char* status;
    std::optional<std::string> detail;
    const char* outcome;
    std::optional<std::string> error;
  };
  // A detail replaces the generated error message only when the turn failed. A status the table
  // does not recognise, such as max_steps_reached, fails with the status itself as the message.
  const Case cases[] = {
      {"exit status: 0", std::nullopt, "completed", std::nullopt},
      {"200 OK", std::nullopt, "completed", std::nullopt},
      {"finished", std::nullopt, "completed", std::nullopt},
      {"interrupted", std::nullopt, "interrupted", std::nullopt},
      {"cancelled", std::nullopt, "interrupted", std::nullopt},
      {"exit status: 1", std::nullopt, "failed", "the CLI exited with status 1"},
      {"exit status: 1", "API Error: 400", "failed", "API Error: 400"},
      {"exit status: 0", "ignored when nothing failed", "completed", std::nullopt},
      {"signal: 9 (SIGKILL)", std::nullopt, "failed", "the CLI was ended by signal 9 (SIGKILL)"},
      {"spawn error: No such file or directory (os error 2)", std::nullopt, "failed",
       "No such file or directory (os error 2)"},
      {"error: mock model failure", std::nullopt, "failed", "mock model failure"},
      {"turn failed: out of memory", std::nullopt, "failed", "out of memory"},
      {"exited: signal: 9 (SIGKILL)", std::nullopt, "failed",
       "the worker ended (signal: 9 (SIGKILL))"},
      {"500 Internal Server Error", std::nullopt, "failed",
       "the server answered 500 Internal Server Error"},
      {"max_steps_reached", std::nullopt, "failed", "max_steps_reached"},
  };
  for (const Case& c : cases) {
    const TurnOutcome outcome = turn_outcome(c.status, c.detail);
    EXPECT_EQ(outcome.status, c.outcome) << c.status;
    EXPECT_EQ(outcome.error, c.error) << c.status;
  }
  // A failed outcome becomes an error object with a message; a successful one gets an explicit
  // null error.
  EXPECT_EQ(turn_object("turn-1", {"failed", "boom"}),
            Json::parse(R"({"error":{"message":"boom"},"id":"turn-1","status":"failed"})"));
  EXPECT_EQ(turn_object("turn-1", {"completed", std::nullopt}),
            Json::parse(R"({"error":null,"id":"turn-1","status":"completed"})"));
}

TEST(Items, LongTextsAreCutAtACharacterAndSaySo) {
  EXPECT_EQ(bound_text("short", 5), "short");
  // Keeps 4 of 6 bytes and reports the 2 bytes left out.
  EXPECT_EQ(bound_text("abcdef", 4), "abcd\n… (2 more bytes not shown)");
  // "é" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(bound_text("aé", 2), "a\n… (2 more bytes not shown)");
  const Json command = command_execution_item(
      {"c", "ls", std::nullopt, ToolStatus::Completed, std::string(kMaxToolText + 10, 'x'), 0});
  const std::string output = command["aggregatedOutput"];
  EXPECT_TRUE(output.starts_with(std::string(kMaxToolText, 'x') + "\n… (10 more bytes"));
  const Json call = dynamic_tool_call_item({"d",
                                            "Write",
                                            {{"content", std::string(kMaxArgumentText + 1, 'y')}},
                                            ToolStatus::Declined,
                                            std::nullopt,
                                            false});
  // Argument values are cut too: one byte past kMaxArgumentText reports 1 more byte.
  EXPECT_EQ(call["status"], "failed") << "a dynamic tool call knows no declined";
  EXPECT_TRUE(
      call["arguments"]["content"].get<std::string>().ends_with("(1 more bytes not shown)"));
}

TEST(Items, NotificationsCarryTheThreadAndTurn) {
  // A delta step becomes an item/agentMessage/delta notification whose params hold the item id and
  // text alongside the thread and turn.
  EXPECT_EQ(item_notification("t", "u", ItemStep::text_delta("m", "Hel")),
            Json::parse(R"({"method":"item/agentMessage/delta",
                            "params":{"delta":"Hel","itemId":"m","threadId":"t","turnId":"u"}})"));
  const Json item = agent_message_item("m", "Hello");
  EXPECT_EQ(item_notification("t", "u", ItemStep::completed(item)),
            Json({{"method", "item/completed"},
                  {"params", {{"item", item}, {"threadId", "t"}, {"turnId", "u"}}}}));
  EXPECT_EQ(item_notification("t", "u", ItemStep::started(item))["method"], "item/started");
}

TEST(Transcript, TitleIsTheFirstPromptOnOneLineCutAt80Characters) {
  // Runs of whitespace, newlines and tabs included, become single spaces, and both ends are
  // trimmed.
  EXPECT_EQ(title_of("  Fix the\n\tbuild  please "), "Fix the build please");
  EXPECT_EQ(title_of(std::string(80, 'a')), std::string(80, 'a'));
  // 80 characters fit; the 81st is replaced by an ellipsis.
  EXPECT_EQ(title_of(std::string(81, 'a')), std::string(80, 'a') + "…");
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "é";
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "é";
  // 90 two-byte characters keep 80 characters, 160 bytes, so the limit counts characters.
  EXPECT_EQ(title_of(accents), cut + "…") << "characters, not bytes";
}

TEST(Transcript, TurnsKeepTheirItemsInOrderAndHowTheyEnded) {
  Transcript transcript;
  EXPECT_EQ(transcript.turns("t"), Json::array());
  // An unknown thread has an empty turn list and no title.
  EXPECT_EQ(transcript.title("t"), std::nullopt);
  transcript.begin_turn("t", "turn-1", "first question");
  transcript.add_item("t", "turn-1", agent_message_item("m1", "draft"));
  // A second item with the same id replaces the first in place, so only "final answer" remains.
  transcript.add_item("t", "turn-1", agent_message_item("m1", "final answer"));
  // An item for a turn that was never begun is dropped.
  transcript.add_item("t", "turn-9", agent_message_item("x", "a turn never begun"));
  transcript.end_turn("t", "turn-1", {"completed", std::nullopt});
  transcript.begin_turn("t", "turn-2", "second question");
  // begin_turn records the prompt as a userMessage item with id "<turn>-user". A turn not yet
  // ended reads as inProgress.
  EXPECT_EQ(transcript.turns("t"), Json::parse(R"([
    {"error":null,"id":"turn-1","status":"completed","items":[
      {"content":[{"text":"first question","type":"text"}],"id":"turn-1-user","type":"userMessage"},
      {"id":"m1","text":"final answer","type":"agentMessage"}]},
    {"error":null,"id":"turn-2","status":"inProgress","items":[
      {"content":[{"text":"second question","type":"text"}],"id":"turn-2-user","type":"userMessage"}]}
  ])"));
  EXPECT_EQ(transcript.title("t"), "first question");
  EXPECT_EQ(transcript.turns("other"), Json::array());
}

TEST(Transcript, AThreadKeepsItsLatestTurnsWithinItsBounds) {
  Transcript transcript;
  // Five turns past kMaxTurns, so the five oldest, turn-0 to turn-4, are dropped.
  for (std::size_t i = 0; i < Transcript::kMaxTurns + 5; ++i) {
    transcript.begin_turn("t", "turn-" + std::to_string(i), "prompt " + std::to_string(i));
  }
  Json turns = transcript.turns("t");
  ASSERT_EQ(turns.size(), Transcript::kMaxTurns);
  EXPECT_EQ(turns.front()["id"], "turn-5");
  EXPECT_EQ(transcript.title("t"), "prompt 0") << "the title outlives its turn";

  // Large items push the oldest turns out; the latest stays however large it is.
  const std::string big(kMaxMessageText, 'x');
  // Each turn carries an item of kMaxMessageText bytes, so a size bound drops old turns before the
  // count bound is reached. Between 50 and 79 of the 80 remain, and the newest is always kept.
  for (int i = 0; i < 80; ++i) {
    const std::string turn = "big-" + std::to_string(i);
    transcript.begin_turn("t", turn, "p");
    transcript.add_item("t", turn, agent_message_item("a", big));
  }
  turns = transcript.turns("t");
  EXPECT_LT(turns.size(), 80u);
  EXPECT_GE(turns.size(), 50u);
  EXPECT_EQ(turns.back()["id"], "big-79");

  // Adding more items than kMaxTurnItems caps the turn's item list, the user message included, at
  // that bound.
  for (std::size_t i = 0; i < Transcript::kMaxTurnItems + 3; ++i) {
    transcript.add_item("t", "big-79", agent_message_item("n" + std::to_string(i), "x"));
  }
  EXPECT_EQ(transcript.turns("t").back()["items"].size(), Transcript::kMaxTurnItems);
}

}  // namespace
}  // namespace zorvane::provider::conversation
