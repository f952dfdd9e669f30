/*
 * Tests the event-waiting helpers against a real broadcast channel. Each test fills a channel from
 * runtime::make_broadcast with stderr-line events, runs the helpers through run_async and compares
 * the JSON they return. Events are built by `line` and told apart by `line_is`, which look only at
 * the "line" field. The tests cover skipping refused events, the time limit, a closed channel, the
 * prefix returned before a match, the report of lost events and the two matchers.
 */
#include "tests/support/async_events.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using provider::Json;

// An event of kind "codex_stderr" carrying `text`; expected values are written as `*line(...)`,
// the JSON the helpers hand back for such an event.
provider::Event line(const std::string& text) {
  return provider::Event::from_json(Json{{"kind", "codex_stderr"}, {"line", text}});
}

// Accepts events whose "line" equals `text`; an event without that field reads as "", so it
// matches only an empty `text`.
EventMatch line_is(std::string text) {
  return [text = std::move(text)](const Json& e) { return e.value("line", "") == text; };
}

// The first wait reads "a" and "b" and keeps only "b". "c" stays unread in the receiver, so the
// second wait, which accepts anything, gets it.
TEST(NextEvent, SkipsEventsTheMatchRefusesAndLeavesTheRest) {
  auto sender = runtime::make_broadcast<provider::Event>(8);
  provider::EventReceiver events = sender.subscribe();
  for (const char* text : {"a", "b", "c"}) sender.send(line(text));
  const auto task = [&]() -> asio::awaitable<std::vector<std::optional<Json>>> {
    std::vector<std::optional<Json>> got;
    got.push_back(co_await next_event(events, line_is("b")));
    got.push_back(co_await next_event(events));
    co_return got;
  };
  const std::vector<std::optional<Json>> got = run_async(task);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], *line("b"));
  EXPECT_EQ(got[1], *line("c"));
}

TEST(NextEvent, EndsWithNothingAtTheLimitOrWhenTheChannelCloses) {
  // Held in an optional so that reset() can later destroy the only sender and close the channel.
  auto sender = std::make_optional(runtime::make_broadcast<provider::Event>(8));
  provider::EventReceiver events = sender->subscribe();
  sender->send(line("other"));
  const auto waited = [&]() -> asio::awaitable<std::optional<Json>> {
    co_return co_await next_event(events, line_is("never"), 50ms);
  };
  // "other" is read and refused, then the 50 ms limit ends the wait with nullopt.
  EXPECT_EQ(run_async(waited), std::nullopt);

  sender->send(line("also other"));
  // Closing the channel while "also other" is still queued: events_until reads it, then sees the
  // close and stops long before its 30-second default limit.
  sender.reset();
  const auto closed = [&]() -> asio::awaitable<std::vector<Json>> {
    co_return co_await events_until(events, line_is("never"));
  };
  EXPECT_EQ(run_async(closed), std::vector<Json>{*line("also other")})
      << "what was read before the close is returned";
}

TEST(EventsUntil, ReturnsEveryEventReadWithTheMatchLast) {
  auto sender = runtime::make_broadcast<provider::Event>(8);
  provider::EventReceiver events = sender.subscribe();
  for (const char* text : {"a", "b", "c", "d"}) sender.send(line(text));
  const auto task = [&]() -> asio::awaitable<std::vector<Json>> {
    co_return co_await events_until(events, line_is("c"));
  };
  EXPECT_EQ(run_async(task), (std::vector<Json>{*line("a"), *line("b"), *line("c")}));
}

TEST(EventsUntil, LostEventsFailTheTest) {
  // With room for two events, the four sends keep only "c" and "d". The wait reports the two
  // overwritten ones as a failure, which may be added on a pool thread, hence the _ON_ALL_THREADS
  // check. Reading then goes on to "c" and "d".
  auto sender = runtime::make_broadcast<provider::Event>(2);
  provider::EventReceiver events = sender.subscribe();
  for (const char* text : {"a", "b", "c", "d"}) sender.send(line(text));
  std::vector<Json> seen;
  const auto task = [&]() -> asio::awaitable<void> {
    seen = co_await events_until(events, line_is("d"));
  };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(run_async(task),
                                         "the event receiver fell behind and lost 2 events");
  EXPECT_EQ(seen, (std::vector<Json>{*line("c"), *line("d")}));
}

TEST(EventMatchers, KindAndNotificationMethod) {
  const Json notify = {{"kind", "notify"}, {"payload", {{"method", "turn/started"}}}};
  const Json request = {{"kind", "server_request"}, {"payload", {{"method", "turn/started"}}}};
  // The payload is a string, so notification_is refuses it at the is_object check; `request` has
  // the right method but the wrong kind.
  const Json bare = {{"kind", "notify"}, {"payload", "turn/started"}};
  EXPECT_TRUE(kind_is("notify")(notify));
  EXPECT_FALSE(kind_is("notify")(request));
  EXPECT_TRUE(notification_is("turn/started")(notify));
  EXPECT_FALSE(notification_is("turn/completed")(notify));
  EXPECT_FALSE(notification_is("turn/started")(request));
  EXPECT_FALSE(notification_is("turn/started")(bare));
}

}  // namespace
}  // namespace zorvane::test
