/*
 * Tests three pure functions that turn one agent event, a JSON object, into routing data.
 * extract_event_id finds an id field. routing_for_event picks a session, user or machine target
 * from that id and the machine id. classify_notification decides whether the event raises a
 * notification. Each test is a table of events with the exact expected result.
 */
#include "bin/zorvane/event_routing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorvane::event_routing {
namespace {

using Json = nlohmann::json;
using envelope::RoutingHint;

// The id is looked for at the top level, then in payload, payload.params and payload.result. Only
// a string value counts. A non-string or null value is skipped and the next place is tried. An
// empty string is a match.
TEST(ExtractEventIdTest, LooksInEventPayloadParamsResultInOrder) {
  struct Case {
    Json event;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Json{{"threadId", "top"}, {"payload", {{"threadId", "p"}}}}, "top"},
      {Json{{"threadId", 1}, {"payload", {{"threadId", "p"}}}}, "p"},
      {Json{
           {"payload", {{"params", {{"threadId", "in-params"}}}, {"result", {{"threadId", "r"}}}}}},
       "in-params"},
      {Json{{"payload", {{"params", {{"threadId", nullptr}}}, {"result", {{"threadId", "r"}}}}}},
       "r"},
      {Json{{"payload", {{"params", {{"threadId", ""}}}}}}, ""},
      {Json{{"payload", {{"params", {{"threadId", 7}}}}}}, std::nullopt},
      {Json{{"payload", "not an object"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_event_id(c.event, "threadId"), c.expected) << c.event;
}

// An event with a string thread id routes to that session. One without a thread id routes to the
// machine, or to the user if the event is a server request or the machine id is blank.
TEST(RoutingForEventTest, ChoosesSessionUserOrMachine) {
  struct Case {
    Json event;
    std::string machine_id;
    RoutingHint expected;
  };
  const Json started = {{"kind", "notify"},
                        {"payload", {{"method", "turn/started"}, {"params", Json::object()}}}};
  const Case cases[] = {
      {Json{{"kind", "notify"}, {"payload", {{"params", {{"threadId", "t1"}}}}}},
       "m1",
       {"session", "t1", std::nullopt}},
      {Json{{"kind", "server_request"}, {"payload", {{"id", 3}}}},
       "m1",
       {"user", std::nullopt, std::nullopt}},
      {Json{{"kind", "server_request"}, {"payload", {{"params", {{"threadId", "t2"}}}}}},
       "m1",
       {"session", "t2", std::nullopt}},
      {started, " m1 ", {"machine", std::nullopt, " m1 "}},
      {started, "   ", {"user", std::nullopt, std::nullopt}},
      {Json{{"kind", "notify"}, {"payload", {{"params", {{"threadId", 42}}}}}},
       "m1",
       {"machine", std::nullopt, "m1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routing_for_event(c.event, c.machine_id), c.expected) << c.event;
}

// Only three events raise a notification: an exit, a server request (approval_needed, with its
// thread), and turn/completed (with thread and turn ids). All others give none.
TEST(ClassifyNotificationTest, RaisesOnlyForExitApprovalAndTurnEnd) {
  struct Case {
    Json event;
    std::optional<Notification> expected;
  };
  const Case cases[] = {
      {Json{{"kind", "codex_exit"}, {"status", "exit status: 1"}},
       Notification{"codex_exit", {}, {}}},
      {Json{{"kind", "server_request"}, {"payload", {{"id", 1}, {"params", {{"threadId", "t"}}}}}},
       Notification{"approval_needed", "t", {}}},
      {Json{{"kind", "notify"},
            {"payload",
             {{"method", "turn/completed"}, {"params", {{"threadId", "t"}, {"turnId", "u"}}}}}},
       Notification{"turn_completed", "t", "u"}},
      {Json{{"kind", "notify"},
            {"payload", {{"method", "turn/started"}, {"params", {{"threadId", "t"}}}}}},
       std::nullopt},
      {Json{{"kind", "Notify"}, {"payload", {{"method", "turn/completed"}}}}, std::nullopt},
      {Json{{"kind", 5}}, std::nullopt},
      {Json{{"payload", {{"method", "turn/completed"}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_notification(c.event), c.expected) << c.event;
}

}  // namespace
}  // namespace zorvane::event_routing
