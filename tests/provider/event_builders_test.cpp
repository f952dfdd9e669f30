/*
 * Checks the JSON shape each event builder produces by comparing compact dumps against fixed text.
 * It also checks that object keys serialise in byte order and that invalid UTF-8 in free text is
 * replaced. Builders given one whole message keep it unchanged as the payload and add no provider
 * key. Builders given a provider name add a provider key and build the method and params
 * themselves. The broadcasting tests publish through an EventSender and await each receipt one at
 * a time, covering a send with no receiver, shared delivery, lag on a full buffer and closing.
 */
#include "provider/event_builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::provider {
namespace {

using runtime::Received;

struct BuilderCase {
  const char* name;
  Json event;
  // Because the comparison is on text, a builder that added, dropped or renamed a key, or wrote
  // null where a field should be absent, fails even when the values agree.
  const char* expected;  // compact form, keys in ascending byte order
};

// turn_started_event gives the same event as turn_event with turn/started. turn_completed_event
// puts its status beside the ids in params. error_event derives its method as the provider name
// plus /error and puts the message in params.
TEST(EventBuilders, ProduceTheEventShapes) {
  const Json params = {{"threadId", "t1"}, {"turnId", "turn-5-1"}};
  // stream_event takes a stream name, an optional event name, optional raw text and optional
  // parsed json, and derives its method as provider name plus /stream. Absent parts are left out
  // of params, while Json(nullptr) still writes json:null, so null and missing stay distinct. The
  // id 18446744073709551615, the largest unsigned 64-bit value, must print without loss.
  const BuilderCase cases[] = {
      {"codex notify", notify_event(Json{{"method", "item/started"}, {"params", {{"a", 1}}}}),
       R"j({"kind":"notify","payload":{"method":"item/started","params":{"a":1}}})j"},
      {"provider notify", notify_event("claude", "turn/started", params),
       R"j({"kind":"notify","payload":{"method":"turn/started","params":{"threadId":"t1","turnId":"turn-5-1"}},"provider":"claude"})j"},
      {"codex server request",
       server_request_event(
           Json{{"id", 4}, {"method", "item/approve"}, {"params", Json::object()}}),
       R"j({"kind":"server_request","payload":{"id":4,"method":"item/approve","params":{}}})j"},
      {"adapter server request",
       server_request_event(18446744073709551615u, "claude/approval", params),
       R"j({"kind":"server_request","payload":{"id":18446744073709551615,"method":"claude/approval","params":{"threadId":"t1","turnId":"turn-5-1"}}})j"},
      {"orphan response", orphan_response_event(Json{{"id", 9}, {"result", nullptr}}),
       R"j({"kind":"orphan_response","payload":{"id":9,"result":null}})j"},
      {"unknown", unknown_event(Json::array({1, 2})), R"j({"kind":"unknown","payload":[1,2]})j"},
      {"parse error", parse_error_event("{oops \"x\"", "syntax error"),
       R"j({"error":"syntax error","kind":"parse_error","raw":"{oops \"x\""})j"},
      {"stderr", codex_stderr_event("warning: slow"),
       R"j({"kind":"codex_stderr","line":"warning: slow"})j"},
      {"stdout closed", codex_stdout_closed_event(), R"j({"kind":"codex_stdout_closed"})j"},
      {"codex exit", codex_exit_event("signal: 9 (SIGKILL)"),
       R"j({"kind":"codex_exit","status":"signal: 9 (SIGKILL)"})j"},
      {"worker exit", codex_exit_event("exit status: 2", "kimi", "t1"),
       R"j({"kind":"codex_exit","provider":"kimi","status":"exit status: 2","threadId":"t1"})j"},
      {"turn started", turn_started_event("gemini", "t1", "turn-5-1"),
       R"j({"kind":"notify","payload":{"method":"turn/started","params":{"threadId":"t1","turnId":"turn-5-1"}},"provider":"gemini"})j"},
      {"turn completed", turn_completed_event("claude", "t1", "turn-5-1", "exit status: 0"),
       R"j({"kind":"notify","payload":{"method":"turn/completed","params":{"status":"exit status: 0","threadId":"t1","turnId":"turn-5-1"}},"provider":"claude"})j"},
      {"turn event without status", turn_event("kimi", "turn/started", "t1", "turn-5-1"),
       R"j({"kind":"notify","payload":{"method":"turn/started","params":{"threadId":"t1","turnId":"turn-5-1"}},"provider":"kimi"})j"},
      {"error", error_event("opencode", "-", "-", "request error: refused"),
       R"j({"kind":"notify","payload":{"method":"opencode/error","params":{"message":"request error: refused","threadId":"-","turnId":"-"}},"provider":"opencode"})j"},
      {"stream with raw and json",
       stream_event("claude", "t1", "turn-5-1", {"stdout", std::nullopt, "[1]", Json::array({1})}),
       R"j({"kind":"notify","payload":{"method":"claude/stream","params":{"json":[1],"raw":"[1]","stream":"stdout","threadId":"t1","turnId":"turn-5-1"}},"provider":"claude"})j"},
      {"stream raw only",
       stream_event("gemini", "t1", "turn-5-1", {"stderr", std::nullopt, "not json", std::nullopt}),
       R"j({"kind":"notify","payload":{"method":"gemini/stream","params":{"raw":"not json","stream":"stderr","threadId":"t1","turnId":"turn-5-1"}},"provider":"gemini"})j"},
      {"stream with event and null json",
       stream_event("opencode", "t1", "turn-5-1",
                    {"event", "message.part.updated", std::nullopt, Json(nullptr)}),
       R"j({"kind":"notify","payload":{"method":"opencode/stream","params":{"event":"message.part.updated","json":null,"stream":"event","threadId":"t1","turnId":"turn-5-1"}},"provider":"opencode"})j"},
  };
  // The case name is streamed into the failure message, since a failure would otherwise not say
  // which builder differed.
  for (const BuilderCase& c : cases) EXPECT_EQ(c.event.dump(), c.expected) << c.name;
}

TEST(Json, ObjectsKeepTheirKeysInAscendingByteOrder) {
  // Keys are ordered by raw bytes, not by letter. Uppercase Z sorts before every lowercase key,
  // thread sorts before threadId because a prefix is smaller, and the escaped multi-byte key sorts
  // after every ASCII key.
  const Json object = {{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}, {"threadId", 4}, {"thread", 5}};
  EXPECT_EQ(object.dump(), "{\"Z\":3,\"thread\":5,\"threadId\":4,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(EventBuilders, InvalidUtf8TextIsReplacedSoTheEventSerialises) {
  const std::string bad = "ok \xff\xfe end";
  // Each of the two invalid bytes becomes one three-byte replacement sequence, and the valid text
  // around them is kept unchanged.
  const std::string replaced = "ok \xEF\xBF\xBD\xEF\xBF\xBD end";
  // One event per builder that takes free text: the raw line and error of a parse error, a stderr
  // line, a stream's raw text and an error message.
  const Json events[] = {
      parse_error_event(bad, bad),
      codex_stderr_event(bad),
      stream_event("claude", "t", "u", {"stdout", std::nullopt, bad, std::nullopt}),
      error_event("gemini", "t", "u", bad),
  };
  EXPECT_EQ(events[0]["raw"], replaced);
  EXPECT_EQ(events[0]["error"], replaced);
  EXPECT_EQ(events[1]["line"], replaced);
  EXPECT_EQ(events[2]["payload"]["params"]["raw"], replaced);
  EXPECT_EQ(events[3]["payload"]["params"]["message"], replaced);
  // Dumping every event without an exception is the check that the replaced text lets each event
  // serialise.
  for (const Json& event : events) EXPECT_NO_THROW((void)event.dump());
}

// Receives from the receivers of one channel, one awaited receipt at a time.
class Broadcasting : public ::testing::Test {
 protected:
  // Runs recv to completion on the test async helper and returns the whole Received, so tests can
  // read value, lagged and closed separately.
  Received<Event> receive(EventReceiver& receiver) { return test::run_async(receiver.recv()); }
};

TEST_F(Broadcasting, PublishWithoutReceiverIsChannelClosed) {
  const EventSender sender = runtime::make_broadcast<Event>(kEventCapacity);
  // With no subscriber, publish fails with the message channel closed rather than holding the
  // event.
  const Result<void> sent = publish(sender, codex_stdout_closed_event());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "channel closed");

  // An event published before a receiver existed is not delivered to it later.
  EventReceiver late = sender.subscribe();
  // This publish succeeds because late now exists, and its event is the first one late receives;
  // the earlier event was never kept for it.
  ASSERT_TRUE(publish(sender, codex_exit_event("exit status: 0")).ok());
  const Received<Event> got = receive(late);
  ASSERT_TRUE(got.value.has_value());
  // There are two dereferences: one through the optional, one from the Event to its Json.
  EXPECT_EQ((**got.value)["kind"], "codex_exit");
}

TEST_F(Broadcasting, EveryReceiverGetsTheSameSharedEventInSendOrder) {
  const EventSender sender = runtime::make_broadcast<Event>(kEventCapacity);
  EventReceiver first = sender.subscribe();
  EventReceiver second = sender.subscribe();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(publish(sender, codex_stderr_event("line " + std::to_string(i))).ok());
  }
  for (int i = 0; i < 3; ++i) {
    const Received<Event> a = receive(first);
    const Received<Event> b = receive(second);
    ASSERT_TRUE(a.value && b.value);
    // Addresses are compared, not values, so the test requires both receivers to see one Json
    // object rather than a copy each.
    EXPECT_EQ(&a.value->json(), &b.value->json()) << "one copy shared by every receiver";
    EXPECT_EQ((**a.value)["line"], "line " + std::to_string(i));
  }
}

TEST_F(Broadcasting, SlowReceiverLearnsHowManyEventsItLost) {
  const EventSender sender = runtime::make_broadcast<Event>(4);
  EventReceiver slow = sender.subscribe();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(publish(sender, codex_stderr_event(std::to_string(i))).ok());
  }
  const Received<Event> lag = receive(slow);
  // The first receive carries no event, only the count of lost events: 7 sent minus 4 kept gives
  // 3.
  EXPECT_FALSE(lag.value.has_value());
  EXPECT_EQ(lag.lagged, 3u);
  // The four kept events then arrive in send order, 3 through 6.
  for (int i = 3; i < 7; ++i) {
    const Received<Event> got = receive(slow);
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ((**got.value)["line"], std::to_string(i)) << "the oldest events were the ones lost";
  }
}

TEST_F(Broadcasting, ReceiverSeesCloseWhenTheLastSenderIsGone) {
  std::optional<EventSender> sender = runtime::make_broadcast<Event>(kEventCapacity);
  EventReceiver receiver = sender->subscribe();
  ASSERT_TRUE(publish(*sender, codex_stdout_closed_event()).ok());
  // Dropping the only sender closes the channel, but the queued event is still delivered first;
  // only the receive after it reports closed.
  sender.reset();
  EXPECT_TRUE(receive(receiver).value.has_value()) << "what was sent is still delivered";
  EXPECT_TRUE(receive(receiver).closed);
}

}  // namespace
}  // namespace zorvane::provider
