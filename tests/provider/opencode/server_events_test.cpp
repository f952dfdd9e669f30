/*
 * Checks the helpers that read events from the opencode server stream: unwrap_event strips a
 * global-stream envelope, event_session_id finds the session an event belongs to,
 * extract_permission_request decides which events are permission prompts and what they carry, and
 * permission_params turns a request into JSON parameters. The tests chain them the way a reader of
 * the stream would, unwrapping first and then looking up the session or the request. The last test
 * fixes the reconnect delays that next_backoff produces from kFirstReconnectDelay.
 */
#include "provider/opencode/server_events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::provider::opencode {
namespace {

using namespace std::chrono_literals;

// An envelope is unwrapped only when it has an object payload and no type of its own, so a value
// with a type or a text payload comes back unchanged.
TEST(ServerEvents, EnvelopesOfTheGlobalStreamAreUnwrapped) {
  const Json inner = Json::parse(R"({"type":"session.idle","properties":{"sessionID":"s1"}})");
  const Json wrapped = {{"directory", "/w"}, {"payload", inner}, {"project", "p"}};
  EXPECT_EQ(unwrap_event(wrapped), inner);
  EXPECT_EQ(unwrap_event(inner), inner) << "the unwrapped form stays as it is";
  const Json typed = {{"payload", inner}, {"type", "x"}};
  EXPECT_EQ(unwrap_event(typed), typed) << "a value with a type is the event itself";
  const Json text_payload = {{"payload", "text"}};
  EXPECT_EQ(unwrap_event(text_payload), text_payload);

  EXPECT_EQ(event_session_id(unwrap_event(wrapped)), "s1");
  // A top-level sessionID is preferred over the one under properties.
  EXPECT_EQ(event_session_id(Json::parse(R"({"sessionID":"top","properties":{"sessionID":"in"}})")),
            "top");
  // The sessionId spelling under payload is accepted as well.
  EXPECT_EQ(event_session_id(Json::parse(R"({"type":"x","payload":{"sessionId":"p"}})")), "p");
  // An id field is not taken as a session, so the result is empty.
  EXPECT_EQ(event_session_id(Json::parse(R"({"type":"x","id":"evt_1","properties":{}})")),
            std::nullopt);
}

TEST(ServerEvents, OnlyPermissionAsksArePrompts) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    Json event;
    bool prompt;
  };
  // The stream's event name counts only when the event has no type, and both permission.asked and
  // permission.updated are prompts. A prompt also needs a session, and a permissionID that is
  // present but not text rejects the event even when id is text.
  const Case cases[] = {
      {"permission.asked", std::nullopt,
       Json::parse(R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"s"}})"),
       true},
      {"an older permission type", std::nullopt,
       Json::parse(
           R"({"type":"permission.updated","properties":{"permissionID":"per_1","sessionId":"s"}})"),
       true},
      {"the stream's event name when there is no type", "permission.asked",
       Json::parse(R"({"properties":{"id":"per_1","sessionID":"s"}})"), true},
      {"a reply is no prompt", std::nullopt,
       Json::parse(R"({"type":"permission.replied","properties":{"id":"per_1","sessionID":"s"}})"),
       false},
      {"a question is no permission prompt", std::nullopt,
       Json::parse(R"({"type":"question.asked","properties":{"id":"que_1","sessionID":"s"}})"),
       false},
      {"ids without a permission type", std::nullopt,
       Json::parse(R"({"type":"message.updated","properties":{"id":"m","sessionID":"s"}})"), false},
      {"a type wins over the event name", "permission.asked",
       Json::parse(R"({"type":"session.idle","properties":{"id":"x","sessionID":"s"}})"), false},
      {"a permission id that is not text", std::nullopt,
       Json::parse(
           R"({"type":"permission.asked","properties":{"permissionID":5,"id":"per_1","sessionID":"s"}})"),
       false},
      {"no session", std::nullopt,
       Json::parse(R"({"type":"permission.asked","properties":{"id":"per_1"}})"), false},
  };
  // Thread and turn are left empty here because they do not decide whether an event is a prompt.
  for (const Case& c : cases) {
    EXPECT_EQ(extract_permission_request(c.name, c.event, std::nullopt, std::nullopt).has_value(),
              c.prompt)
        << c.what;
  }
}

TEST(ServerEvents, APromptKnowsItsThreadTurnAndWhatAsked) {
  const Json event = Json::parse(
      R"({"type":"permission.asked","properties":{"id":"per_9","sessionID":"ses_1","permission":"bash"}})");
  // With thread and turn known, the params carry the event's properties as event, the permission
  // and session ids, and both thread and turn.
  auto request = extract_permission_request(std::nullopt, event, "thread-a", "turn-1-1");
  ASSERT_TRUE(request);
  EXPECT_EQ(permission_params(*request),
            Json::parse(R"({"event":{"id":"per_9","sessionID":"ses_1","permission":"bash"},
                            "permissionId":"per_9","sessionId":"ses_1","threadId":"thread-a",
                            "turnId":"turn-1-1"})"));

  // Without a thread the session id takes its place, and turnId is left out instead of being set
  // to null.
  auto unknown = extract_permission_request(std::nullopt, event, std::nullopt, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->thread_id, "ses_1") << "the session stands in for an unknown thread";
  EXPECT_FALSE(permission_params(*unknown).contains("turnId"));

  // The request is also found under payload, with the permissionId and sessionId spellings.
  const Json payload_form = Json::parse(
      R"({"type":"permission.asked","payload":{"permissionId":"per_2","sessionId":"ses_2"}})");
  auto from_payload =
      extract_permission_request(std::nullopt, payload_form, std::nullopt, std::nullopt);
  ASSERT_TRUE(from_payload);
  EXPECT_EQ(from_payload->permission_id, "per_2");
  EXPECT_EQ(from_payload->session_id, "ses_2");
}

// Each step doubles the previous delay until the 10s cap: 1, 2, 4 and 8 seconds, then 16 is cut to
// 10 and stays there.
TEST(ServerEvents, ReconnectDelaysDoubleUpToTenSeconds) {
  std::vector<std::chrono::milliseconds> delays{kFirstReconnectDelay};
  while (delays.size() < 10) delays.push_back(next_backoff(delays.back()));
  EXPECT_EQ(delays,
            (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 10s, 10s}));
  // Doubling the largest millisecond count would overflow, yet the result must still be the 10s
  // cap.
  EXPECT_EQ(next_backoff(std::chrono::milliseconds::max()), 10s);
}

}  // namespace
}  // namespace zorvane::provider::opencode
