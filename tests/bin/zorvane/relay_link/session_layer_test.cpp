/*
 * Tests the session layer that numbers relay messages. append_mark adds a trailing "zs" member,
 * holding an epoch and a number, to outgoing JSON text. take_mark strips a console's mark and
 * checks it, and parse_hello reads a hello strictly. The fixture drives a SessionLayer through an
 * Outbox: attach, then on_control with a hello, after which send numbers and keeps each message; a
 * later attach with a new hello resends what the console has not yet drawn. on_message returns a
 * verdict for each console message and queues acks, which drain opens with the layer's own cipher
 * so the tests can inspect them.
 */
#include "bin/zorvane/relay_link/session_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "envelope/seal.hpp"

namespace zorvane::relay_link {
namespace {

using Json = nlohmann::json;

// Both epochs are sixteen-character hex strings: the console one goes into marks and hellos, and
// the agent one into the layer and everything it sends.
constexpr const char* kConsoleEpoch = "00000000000000c1";
constexpr const char* kAgentEpoch = "00000000000000a1";

// The mark goes in before the closing brace of a top-level object, so "{}" gains it with no comma.
// An array, empty text and an unclosed object are refused and left unchanged, and every accepted
// result must still parse as JSON.
TEST(SessionMarks, AMarkIsTheObjectsLastMember) {
  struct Case {
    std::string text;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"id":7,"result":{}})", true,
       R"({"id":7,"result":{},"zs":{"e":"00000000000000a1","n":42}})"},
      {"{}", true, R"({"zs":{"e":"00000000000000a1","n":42}})"},
      {"[1]", false, "[1]"},
      {"", false, ""},
      {"{", false, "{"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(append_mark(text, kAgentEpoch, 42), c.ok) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
    if (c.ok) {
      EXPECT_TRUE(Json::accept(text)) << text;
    }
  }
}

// A message without a mark, or one that isn't an object, yields None. The malformed cases set the
// accepted ranges: n of 0, -1 and 2^53 are refused, an epoch such as "ABC" is refused, and the
// console id may not hold a space.
TEST(SessionMarks, AConsolesMarkIsTakenOutOrFoundMalformed) {
  struct Case {
    const char* name;
    Json message;
    MarkFound expected;
  };
  const Json good{{"c", "console-1"}, {"e", kConsoleEpoch}, {"n", 3}};
  const Case cases[] = {
      {"none", Json{{"id", 1}, {"method", "thread/list"}}, MarkFound::None},
      {"not an object", Json::array({1, 2}), MarkFound::None},
      {"valid", Json{{"id", 1}, {"method", "thread/list"}, {"zs", good}}, MarkFound::Valid},
      {"not an object mark", Json{{"id", 1}, {"zs", 3}}, MarkFound::Malformed},
      {"bad epoch", Json{{"zs", {{"c", "x"}, {"e", "ABC"}, {"n", 1}}}}, MarkFound::Malformed},
      {"number zero", Json{{"zs", {{"c", "x"}, {"e", kConsoleEpoch}, {"n", 0}}}},
       MarkFound::Malformed},
      {"negative", Json{{"zs", {{"c", "x"}, {"e", kConsoleEpoch}, {"n", -1}}}},
       MarkFound::Malformed},
      {"beyond 2^53", Json{{"zs", {{"c", "x"}, {"e", kConsoleEpoch}, {"n", 1ull << 53}}}},
       MarkFound::Malformed},
      {"console id with a space", Json{{"zs", {{"c", "a b"}, {"e", kConsoleEpoch}, {"n", 1}}}},
       MarkFound::Malformed},
  };
  for (const auto& c : cases) {
    Json message = c.message;
    ConsoleMark mark;
    EXPECT_EQ(take_mark(message, mark), c.expected) << c.name;
    // take_mark removes "zs" from every object, even when the mark is malformed; the array case is
    // skipped because it has no members.
    if (message.is_object()) {
      EXPECT_FALSE(message.contains("zs")) << c.name;
    }
    // A valid mark is copied out whole, and the message left behind equals the original minus its
    // mark.
    if (c.expected == MarkFound::Valid) {
      EXPECT_EQ(mark.console, "console-1");
      EXPECT_EQ(mark.epoch, kConsoleEpoch);
      EXPECT_EQ(mark.n, 3u);
      EXPECT_EQ(message, (Json{{"id", 1}, {"method", "thread/list"}}));
    }
  }
}

// A null "have" is read as absent rather than refused. Each listed single-key replacement must
// make the whole hello fail: a wrong "t", an empty console id, a bad epoch, a first of 0 or given
// as a string, a have without n, and a have that isn't an object.
TEST(SessionMarks, HellosAreReadStrictly) {
  const Json hello{{"t", "hello"},
                   {"c", "console-1"},
                   {"e", kConsoleEpoch},
                   {"first", 4},
                   {"have", {{"e", kAgentEpoch}, {"n", 9}}}};
  const auto read = parse_hello(hello);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, 4u);
  ASSERT_TRUE(read->have);
  EXPECT_EQ(read->have->epoch, kAgentEpoch);
  EXPECT_EQ(read->have->n, 9u);
  Json without = hello;
  without["have"] = nullptr;
  ASSERT_TRUE(parse_hello(without));
  EXPECT_FALSE(parse_hello(without)->have);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"t", "ack"},
                                                 {"c", ""},
                                                 {"e", "nope"},
                                                 {"first", 0},
                                                 {"first", "4"},
                                                 {"have", {{"e", kAgentEpoch}}},
                                                 {"have", 5}}) {
    Json bad = hello;
    bad[key] = value;
    EXPECT_FALSE(parse_hello(bad)) << key << "=" << value.dump();
  }
}

/// A layer with its own cipher, and what it queued, opened.
class SessionLayerTest : public ::testing::Test {
 protected:
  // One queued frame once opened: the envelope's event name and the decrypted JSON value.
  struct Opened {
    std::string event;
    Json value;
  };

  // Takes batches of up to 1 MiB (1 << 20) until the outbox is empty and marks each batch sent
  // before asking for the next. Any frame that fails to parse or decrypt is reported as a test
  // failure rather than skipped.
  std::vector<Opened> drain(const Outbox& outbox) {
    std::vector<std::string> frames;
    std::vector<Opened> out;
    while (outbox.try_take(frames, 1 << 20)) {
      for (const auto& frame : frames) {
        auto envelope = envelope::parse_envelope(frame);
        EXPECT_TRUE(envelope.ok());
        auto value = envelope::decrypt_value(*cipher_, *envelope);
        EXPECT_TRUE(value.ok());
        out.push_back({envelope->event, *value});
      }
      outbox.sent(frames);
    }
    return out;
  }

  // Builds a console hello. When have is given, it names the agent's epoch and the last number the
  // console drew; otherwise "have" is null, which gives a "new" resume.
  Json hello(std::uint64_t first, std::optional<std::uint64_t> have) {
    Json h{{"t", "hello"}, {"c", "console-1"}, {"e", kConsoleEpoch}, {"first", first}};
    h["have"] = have ? Json{{"e", kAgentEpoch}, {"n", *have}} : Json();
    return h;
  }

  // Every event goes on the Normal lane with the machine routing. ASSERT_TRUE inside this void
  // helper ends only the helper, not the calling test.
  void send_event(int i) {
    std::string text = Json{{"kind", "notify"}, {"i", i}}.dump();
    ASSERT_TRUE(layer_.send("codex", routing_, text, nullptr, Outbox::Lane::Normal));
  }

  // Derived from a fixed pairing string and shared with the layer, so drain can open exactly what
  // the layer sealed.
  std::shared_ptr<const envelope::EnvelopeCipher> cipher_ =
      std::make_shared<const envelope::EnvelopeCipher>(envelope::derive_key("pairing"));
  envelope::RoutingHint routing_{"machine", std::nullopt, "m1"};
  // The layer's own epoch is kAgentEpoch, which is why the welcome and every mark carry it.
  SessionLayer layer_{cipher_, "m1", ReplayLimits{}, kAgentEpoch};
  Outbox outbox_;
};

// Before any hello, send passes text through without a mark and keeps nothing, so there is nothing
// to resend later.
TEST_F(SessionLayerTest, NothingIsNumberedBeforeAHello) {
  layer_.attach(outbox_);
  send_event(1);
  const auto sent = drain(outbox_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, (Json{{"kind", "notify"}, {"i", 1}}));
  EXPECT_FALSE(layer_.numbering());
  EXPECT_EQ(layer_.kept(), 0u);
}

TEST_F(SessionLayerTest, AfterAHelloEveryMessageIsNumberedKeptAndResentOnTheNext) {
  layer_.attach(outbox_);
  layer_.on_control(hello(1, std::nullopt), outbox_);
  auto sent = drain(outbox_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "session");
  // The welcome comes under the "session" event. next is 1 because nothing has been numbered,
  // received is 0 because no console message has arrived, and resume is "new" because the hello
  // had no have.
  EXPECT_EQ(sent[0].value, (Json{{"t", "welcome"},
                                 {"c", "console-1"},
                                 {"e", kAgentEpoch},
                                 {"next", 1},
                                 {"received", 0},
                                 {"resume", "new"}}));
  // Numbers run from 1 in send order, and each mark sits beside the message's own members.
  for (int i = 1; i <= 5; ++i) send_event(i);
  sent = drain(outbox_);
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(sent[i - 1].value["zs"], (Json{{"e", kAgentEpoch}, {"n", i}}));
    EXPECT_EQ(sent[i - 1].value["i"], i);
  }
  // The link drops; two events while it is down are kept; the console comes back having
  // drawn up to 3 and gets 4 to 7, after the welcome.
  layer_.detach(outbox_);
  send_event(6);
  send_event(7);
  Outbox next;
  layer_.attach(next);
  // With have = 3, the kept 4 and 5 plus 6 and 7, sent while detached, are resent: 1 welcome + 4
  // frames = 5. The welcome carries resume "ok" and next 8, since 7 numbers are used.
  layer_.on_control(hello(1, 3), next);
  sent = drain(next);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].value["resume"], "ok");
  EXPECT_EQ(sent[0].value["next"], 8);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(sent[i].value["zs"]["n"], i + 3);
}

// A refused send must not use up a number, so the next event still gets n = 1 and the console sees
// no gap.
TEST_F(SessionLayerTest, AMessageTooLargeForAFrameTakesNoNumberAndIsNotKept) {
  layer_.attach(outbox_);
  layer_.on_control(hello(1, std::nullopt), outbox_);
  (void)drain(outbox_);
  // Base64 makes 13 MiB of text about 17.3 MiB: more than the relay takes in one frame.
  std::string huge = Json{{"kind", "notify"}, {"text", std::string(13 << 20, 'x')}}.dump();
  EXPECT_FALSE(layer_.send("codex", routing_, huge, nullptr, Outbox::Lane::Normal));
  EXPECT_EQ(layer_.kept(), 0u);
  send_event(1);
  const auto sent = drain(outbox_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value["zs"]["n"], 1);
}

// Each step feeds one numbered console message, then checks the verdict and the single ack queued,
// if any.
TEST_F(SessionLayerTest, AConsolesMessagesAreDeliveredOnceAndAcknowledged) {
  layer_.attach(outbox_);
  layer_.on_control(hello(1, std::nullopt), outbox_);
  (void)drain(outbox_);
  const auto message = [](std::uint64_t n) {
    return Json{{"id", n},
                {"method", "turn/start"},
                {"zs", {{"c", "console-1"}, {"e", kConsoleEpoch}, {"n", n}}}};
  };
  struct Step {
    std::uint64_t n;
    SessionLayer::Verdict verdict;
    Json ack;
  };
  const Json ack1{{"t", "ack"}, {"c", "console-1"}, {"e", kConsoleEpoch}, {"n", 1}};
  Json ack1_resend = ack1;
  ack1_resend["resend"] = true;
  const Json ack2{{"t", "ack"}, {"c", "console-1"}, {"e", kConsoleEpoch}, {"n", 2}};
  // Trace: 1 is dispatched and acked. 3 and 4 are dropped, and ack1_resend asks for the gap. When
  // 2 arrives it is acked at 2, not 4, because the dropped messages were never taken.
  const Step steps[] = {
      {1, SessionLayer::Verdict::DispatchLasting, ack1},
      {1, SessionLayer::Verdict::Drop, ack1},         // a resend: acknowledged again
      {3, SessionLayer::Verdict::Drop, ack1_resend},  // 2 is missing: ask once
      {4, SessionLayer::Verdict::Drop, nullptr},      // and only once
      {2, SessionLayer::Verdict::DispatchLasting, ack2},
  };
  for (const auto& step : steps) {
    Json m = message(step.n);
    EXPECT_EQ(layer_.on_message(m, outbox_), step.verdict) << step.n;
    const auto sent = drain(outbox_);
    if (step.ack.is_null()) {
      EXPECT_TRUE(sent.empty()) << step.n;
    } else {
      ASSERT_EQ(sent.size(), 1u) << step.n;
      EXPECT_EQ(sent[0].value, step.ack) << step.n;
    }
  }
  // Unnumbered messages are handled as always.
  Json plain{{"id", 9}, {"method", "thread/list"}};
  // A message without a mark takes no number and gets the plain Dispatch verdict rather than
  // DispatchLasting.
  EXPECT_EQ(layer_.on_message(plain, outbox_), SessionLayer::Verdict::Dispatch);
}

}  // namespace
}  // namespace zorvane::relay_link
