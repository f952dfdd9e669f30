/*
 * Feeds scripted app-server notifications into a ConversationPrinter and compares the lines it
 * writes through its callback with the expected ones. The helpers build the notify envelope that
 * on_event reads, always with thread t1 and turn u1, so the deltas, item completions and turn ends
 * of one turn line up. The table cases cover how deltas are joined, when completed text replaces
 * them, which turn end flushes an item, where user text is taken from, how control bytes are
 * replaced and how long text is cut. A separate test covers the caps on open items and on id size.
 */
#include "bin/zorvane/relay_link/printer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorvane::relay_link {
namespace {

using Json = nlohmann::json;

// Wraps a method and its params in the envelope that on_event handles; the
// non_notify_kinds_ignored case shows that a kind other than notify prints nothing.
Json notify(const std::string& method, Json params) {
  return {{"kind", "notify"}, {"payload", {{"method", method}, {"params", std::move(params)}}}};
}

Json delta(const std::string& item, const std::string& text) {
  return notify("item/agentMessage/delta",
                {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", item}, {"delta", text}});
}

Json completed(const std::string& item, const std::string& text,
               const std::string& type = "agentMessage") {
  return notify("item/completed", {{"threadId", "t1"},
                                   {"turnId", "u1"},
                                   {"item", {{"id", item}, {"type", type}, {"text", text}}}});
}

Json turn_completed(Json turn) {
  return notify("turn/completed", {{"threadId", "t1"}, {"turn", std::move(turn)}});
}

// The marker the printer writes in place of each control byte or control character; expected lines
// are built from it.
const std::string kFffd = "\xEF\xBF\xBD";
// The printer's byte limit per item; the long cases sit just below, at and just above it.
constexpr std::size_t kMax = ConversationPrinter::kMaxItemText;

struct PrinterCase {
  std::string name;
  std::vector<Json> events;
  std::vector<std::string> lines;
};

class PrinterTest : public ::testing::TestWithParam<PrinterCase> {};

TEST_P(PrinterTest, PrintsEachMessageOnce) {
  std::vector<std::string> out;
  // The callback gets each finished line with its newline, so out holds exactly what would be
  // printed.
  ConversationPrinter printer([&](std::string_view line) { out.emplace_back(line); });
  for (const auto& e : GetParam().events) printer.on_event(e);
  EXPECT_EQ(out, GetParam().lines);
}

const Json kUserWithContent =
    notify("item/started", {{"item",
                             {{"type", "UserMessage"},
                              {"text", ""},
                              {"content", Json::array({{{"kind", "x"}}, {{"text", "  hi  "}}})}}}});

// In the table, an empty completion prints the joined deltas untouched, trailing space kept. A
// turn end for u1 prints unfinished items trimmed and skips blank ones, while a turn end without
// an id, or for another turn, prints nothing. Type names match in any letter case, and ids that
// are not strings count as empty on both the delta and the completion.
std::vector<PrinterCase> printer_cases() {
  // With kMax-1 bytes held, the two-byte character would end at byte kMax+1, so the head stops
  // before it and the character plus tail, 2 + 4 = 6 bytes, are reported cut. kMax bytes plus
  // "more" gives 4 cut, and completed text of kMax+10 gives 10 cut. Newline and tab are kept,
  // while ESC, BEL and carriage return are replaced, and the final two-byte character becomes a
  // single marker.
  return {
      PrinterCase{"deltas_joined_on_empty_completion",
                  {delta("i1", "Hel"), delta("i1", "lo "), completed("i1", "")},
                  {"assistant> Hello \n"}},
      PrinterCase{
          "completed_text_wins_and_deltas_are_dropped",
          {delta("i1", "draft"), completed("i1", "  Final  "), turn_completed({{"id", "u1"}})},
          {"assistant> Final\n"}},
      PrinterCase{"unfinished_items_flushed_trimmed_at_turn_end",
                  {delta("i1", " partial "), delta("i2", "   "), turn_completed({{"id", "u1"}})},
                  {"assistant> partial\n"}},
      PrinterCase{"turn_end_without_turn_id_keeps_text",
                  {delta("i1", "kept"), turn_completed(Json::object()), completed("i1", "")},
                  {"assistant> kept\n"}},
      PrinterCase{"other_turn_is_not_flushed",
                  {delta("i1", "mine"), turn_completed({{"id", "other"}})},
                  {}},
      PrinterCase{"user_message_from_content", {kUserWithContent}, {"user> hi\n"}},
      PrinterCase{"user_message_text_trimmed",
                  {notify("item/started", {{"item", {{"type", "usermessage"}, {"text", " yo "}}}})},
                  {"user> yo\n"}},
      PrinterCase{"agent_message_start_and_user_completion_print_nothing",
                  {notify("item/started", {{"item", {{"type", "agentMessage"}, {"text", "x"}}}}),
                   completed("i9", "not printed", "userMessage")},
                  {}},
      PrinterCase{"non_notify_kinds_ignored",
                  {Json{{"kind", "server_request"},
                        {"payload",
                         {{"method", "item/started"},
                          {"params", {{"item", {{"type", "userMessage"}, {"text", "x"}}}}}}}}},
                  {}},
      PrinterCase{
          "non_string_ids_count_as_empty",
          {notify("item/agentMessage/delta", {{"threadId", 5}, {"itemId", "i"}, {"delta", "a"}}),
           notify("item/completed", {{"item", {{"id", "i"}, {"type", "agentmessage"}}}})},
          {"assistant> a\n"}},
      PrinterCase{
          "control_characters_replaced",
          {notify("item/started",
                  {{"item", {{"type", "userMessage"}, {"text", "\x1b]52;c;ZXZpbA==\x07hi"}}}}),
           completed("i1", "\x1b[2J\x1b[Hdone\r\n\tnext\xC2\x9B"),
           delta("i2", "\x1b]0;title\x1b\\left"), turn_completed({{"id", "u1"}})},
          {"user> " + kFffd + "]52;c;ZXZpbA==" + kFffd + "hi\n",
           "assistant> " + kFffd + "[2J" + kFffd + "[Hdone" + kFffd + "\n\tnext" + kFffd + "\n",
           "assistant> " + kFffd + "]0;title" + kFffd + "\\left\n"}},
      PrinterCase{"long_deltas_keep_the_head_and_say_how_much_was_cut",
                  {delta("i1", std::string(kMax - 1, 'x')), delta("i1", "\xC3\xA9"),
                   delta("i1", "tail"), completed("i1", "")},
                  {"assistant> " + std::string(kMax - 1, 'x') + " [... 6 bytes cut]\n"}},
      PrinterCase{"long_unfinished_item_is_cut_at_turn_end",
                  {delta("i1", std::string(kMax, 'x')), delta("i1", "more"),
                   turn_completed({{"id", "u1"}})},
                  {"assistant> " + std::string(kMax, 'x') + " [... 4 bytes cut]\n"}},
      PrinterCase{"long_completed_text_is_cut",
                  {completed("i1", std::string(kMax + 10, 'y'))},
                  {"assistant> " + std::string(kMax, 'y') + " [... 10 bytes cut]\n"}},
  };
}

// Each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, PrinterTest, ::testing::ValuesIn(printer_cases()),
                         [](const auto& info) { return info.param.name; });

// Pushes kMaxOpenItems+11 items, 0 through last, so the oldest 11 are dropped: completing i0
// prints nothing, while completing the newest prints its delta.
TEST(ConversationPrinter, KeepsAtMostTheOpenItemLimitAndDropsTheOldest) {
  std::vector<std::string> out;
  ConversationPrinter printer([&](std::string_view line) { out.emplace_back(line); });
  // Deltas without thread and turn ids are never flushed by a turn's end.
  const std::size_t last = ConversationPrinter::kMaxOpenItems + 10;
  for (std::size_t i = 0; i <= last; ++i) {
    const std::string n = std::to_string(i);
    printer.on_event(notify("item/agentMessage/delta", {{"itemId", "i" + n}, {"delta", "d" + n}}));
  }
  EXPECT_EQ(printer.open_items(), ConversationPrinter::kMaxOpenItems);
  for (const std::size_t i : {std::size_t{0}, last}) {
    const std::string n = std::to_string(i);
    printer.on_event(
        notify("item/completed", {{"item", {{"id", "i" + n}, {"type", "agentMessage"}}}}));
  }
  EXPECT_EQ(out, std::vector<std::string>{"assistant> d" + std::to_string(last) + "\n"});

  // An id one byte over kMaxKeySize. Completing the last item removed one open item, so the count
  // stays at kMaxOpenItems - 1 only if the oversized item is refused.
  const std::string long_id(ConversationPrinter::kMaxKeySize + 1, 'k');
  printer.on_event(notify("item/agentMessage/delta", {{"itemId", long_id}, {"delta", "x"}}));
  EXPECT_EQ(printer.open_items(), ConversationPrinter::kMaxOpenItems - 1)
      << "an item with over-long ids is not kept";
}

}  // namespace
}  // namespace zorvane::relay_link
