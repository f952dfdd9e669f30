/*
 * Checks that an Event made from a parsed Json value and one read straight into an EventArena
 * agree on text, value and extracted facts. The cases include ids in several places and extreme
 * numbers. Two further tests cover an event holding a non-UTF-8 string, which has no text, and
 * concurrent first reads of an arena event, which must all see one value and one text.
 */
#include "provider/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_value.hpp"

namespace zorvane::provider {
namespace {

// Parses into the arena's storage, then finish turns the arena and the value into one Event. A
// failed parse is reported together with the text that failed.
Event read_into_arena(std::string_view text) {
  EventArena arena;
  auto value = runtime::parse_json_value(text, arena.storage());
  EXPECT_TRUE(value.ok()) << text;
  return arena.finish(std::move(*value));
}

// thread_id, turn_id and delta are the facts each case expects; nullopt means none should be
// found.
struct FactsCase {
  const char* name;
  const char* event;
  std::optional<std::string_view> thread_id;
  std::optional<std::string_view> turn_id;
  std::optional<std::string_view> delta;
};

// Both ways of making an event (from an nlohmann value, or read into an arena) give the same
// text, the same facts and the same value.
class EventFactsTest : public testing::TestWithParam<FactsCase> {};

TEST_P(EventFactsTest, BothWaysOfMakingAnEventAgree) {
  const FactsCase& c = GetParam();
  const Event from_json = Event::from_json(*runtime::parse_json(c.event));
  const Event from_arena = read_into_arena(c.event);
  for (const Event* event : {&from_json, &from_arena}) {
    ASSERT_NE(event->text(), nullptr);
    // Text must equal to_json_text of a fresh parse. So the delta case, written with payload
    // before kind, must come out in the same key order from both kinds of Event.
    EXPECT_EQ(*event->text(), *runtime::to_json_text(*runtime::parse_json(c.event)));
    EXPECT_EQ(event->json(), *runtime::parse_json(c.event));
    const EventFacts& facts = event->facts();
    EXPECT_EQ(facts.thread_id, c.thread_id);
    EXPECT_EQ(facts.turn_id, c.turn_id);
    EXPECT_EQ(facts.params_delta, c.delta);
  }
  // The table gives no expected values for these fact fields, so the two kinds of Event need only
  // agree with each other.
  const EventFacts& a = from_json.facts();
  const EventFacts& b = from_arena.facts();
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.params_thread_id, b.params_thread_id);
  EXPECT_EQ(a.params_turn_id, b.params_turn_id);
  EXPECT_EQ(a.params_item_id, b.params_item_id);
}

// In top_level_ids_first, the top-level threadId is taken over the one in params, and turnId comes
// from payload.result. In non_string_ids_passed_over, number and null ids are passed over for a
// later string, and a numeric delta yields no delta. numbers_kept_exactly holds the largest
// unsigned 64-bit value, negative zero, extreme doubles and an integer beyond 64 bits, all to
// survive both paths.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventFactsTest,
    testing::Values(
        FactsCase{"delta",
                  R"({"payload":{"method":"item/agentMessage/delta","params":{"threadId":"t",)"
                  R"("turnId":"u","itemId":"i","delta":"hé"}},"kind":"notify"})",
                  "t", "u", "hé"},
        FactsCase{"top_level_ids_first",
                  R"({"kind":"x","threadId":"top","payload":{"params":{"threadId":"p"},)"
                  R"("result":{"turnId":"r"}}})",
                  "top", "r", std::nullopt},
        FactsCase{"non_string_ids_passed_over",
                  R"({"kind":"x","threadId":7,"payload":{"params":{"threadId":null,"delta":1},)"
                  R"("result":{"threadId":"r"}}})",
                  "r", std::nullopt, std::nullopt},
        FactsCase{"not_an_object", R"([1,2,{"threadId":"t"}])", std::nullopt, std::nullopt,
                  std::nullopt},
        FactsCase{
            "numbers_kept_exactly",
            R"({"b":18446744073709551615,"a":-0.0,"c":1.7976931348623157e308,"d":12345678901234567890123,"e":4.9e-324})",
            std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Event, TextIsAbsentWhenAStringIsNotUtf8) {
  // A string that is not UTF-8 leaves the event without text. append_text then returns false, as
  // it does for a default Event, yet facts are still read from the value.
  const Event event = Event::from_json(Json{{"kind", "x"}, {"line", std::string("\xff")}});
  EXPECT_EQ(event.text(), nullptr);
  std::string out;
  EXPECT_FALSE(event.append_text(out));
  EXPECT_FALSE(Event().append_text(out));
  EXPECT_EQ(event.facts().kind, "x");
}

// Four threads make the first calls at once. Equal pointers show the value and the text are built
// once and shared, and each appended copy matches the input, which is already in canonical form.
TEST(Event, ValueAndTextOfAnArenaEventAreMadeOnceForConcurrentReaders) {
  const std::string text = R"({"kind":"notify","payload":{"n":[1,2,3]}})";
  const Event event = read_into_arena(text);
  std::vector<const Json*> seen(4);
  std::vector<const std::string*> texts(4);
  std::vector<std::string> written(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      seen[i] = &event.json();
      texts[i] = event.text();
      EXPECT_TRUE(event.append_text(written[i]));
    });
  }
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ((*seen[i])["payload"]["n"][2], 3);
    ASSERT_NE(texts[i], nullptr);
    EXPECT_EQ(texts[i], texts[0]);
    EXPECT_EQ(*texts[i], text);
    EXPECT_EQ(written[i], text);
  }
}

}  // namespace
}  // namespace zorvane::provider
