/*
 * Table tests for SseParser, an incremental server-sent-events parser fed arbitrary chunks. Each
 * feed call returns the events completed so far, so the parse helper collects them across chunks.
 * An event is a name, its data lines joined by line feeds, and a drop reason set only when the
 * event was discarded. The second test fixes how the byte limit given to the constructor applies
 * per line and per accumulated data, and that parsing resumes after the dropped event's empty
 * line.
 */
#include "provider/opencode/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::provider::opencode {
namespace {

// Feeds the chunks in order to one parser, so state such as a half-read line carries over between
// chunks.
std::vector<SseEvent> parse(const std::vector<std::string>& chunks,
                            std::size_t limit = kMaxEventBytes) {
  SseParser parser(limit);
  std::vector<SseEvent> events;
  for (const std::string& chunk : chunks) {
    for (SseEvent& event : parser.feed(chunk)) events.push_back(std::move(event));
  }
  return events;
}

// Expected value for a dispatched event with a name; the empty third member marks it as not
// dropped.
SseEvent named(std::string name, std::string data) {
  return SseEvent{std::move(name), std::move(data), {}};
}

SseEvent unnamed(std::string data) {
  return SseEvent{std::nullopt, std::move(data), {}};
}

// Expected value for a discarded event: no name and no data, only the reason.
SseEvent dropped(std::string why) {
  return SseEvent{std::nullopt, {}, std::move(why)};
}

TEST(SseParser, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<SseEvent> events;
  };
  // Field names match exactly and case-sensitively, one space after the colon is removed while
  // trailing spaces stay, the event name is trimmed and reset after each dispatch, and only an
  // empty line dispatches, so an unterminated last event is held back.
  const Case cases[] = {
      {"one event", {"data: {\"a\":1}\n\n"}, {unnamed("{\"a\":1}")}},
      {"a line split between chunks",
       {"da", "ta: {\"a\"", ":1}", "\n", "\n"},
       {unnamed("{\"a\":1}")}},
      {"every byte its own chunk",
       {"e", "v", "e", "n", "t", ":", "x", "\n", "d", ":", "\n", "data:1", "\n", "\n"},
       {named("x", "1")}},
      {"CRLF line ends",
       {"event: ping\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n"},
       {named("ping", "1"), unnamed("2")}},
      {"carriage returns split from their line feed", {"data: 1\r", "\n\r", "\n"}, {unnamed("1")}},
      {"multi-line data", {"data: {\"a\":\ndata:  1}\n\n"}, {unnamed("{\"a\":\n1}")}},
      {"comments, ids and retries are ignored",
       {": keep-alive\nid: 7\nretry: 100\ndata: x\n: more\n\n"},
       {unnamed("x")}},
      {"data without a space after the colon", {"data:x \n\n"}, {unnamed("x ")}},
      {"the event name is trimmed and belongs to one event",
       {"event:  permission.asked \ndata: 1\n\ndata: 2\n\n"},
       {named("permission.asked", "1"), unnamed("2")}},
      {"an empty line without data dispatches nothing", {"\n\n: c\n\ndata: 1\n\n"}, {unnamed("1")}},
      {"an empty data field adds no line", {"data:\ndata: 1\n\n"}, {unnamed("1")}},
      {"a final event without its empty line is not dispatched",
       {"data: 1\n\ndata: 2\n"},
       {unnamed("1")}},
      {"a final line without a line feed is not dispatched",
       {"data: 1\n\ndata: 2"},
       {unnamed("1")}},
      {"other fields are ignored", {"dat: 1\nDATA: 2\n\n"}, {}},
  };
  // Every case here uses the default limit kMaxEventBytes.
  for (const Case& c : cases) EXPECT_EQ(parse(c.chunks), c.events) << c.what;
}

TEST(SseParser, AnEventOverTheLimitIsDroppedOnceAndReadingGoesOnAfterItsEmptyLine) {
  // The limit counts a whole line including its field name: data:0123456789a is 5 plus 11, exactly
  // 16 bytes, and is kept.
  constexpr std::size_t kLimit = 16;
  const SseEvent long_line = dropped("a line is longer than the limit of 16 bytes");
  const SseEvent long_data = dropped("its data is longer than the limit of 16 bytes");
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<SseEvent> events;
  };
  // Accumulated data counts its joining line feed: 0123456 plus a line feed plus 01234567 is 7 + 1
  // + 8 = 16 and is kept, while 10 + 1 + 8 = 19 in the growing case is dropped and its data: z
  // line skipped.
  const Case cases[] = {
      {"a line at the limit is kept", {"data:0123456789a\n\n"}, {unnamed("0123456789a")}},
      {"data at the limit is kept",
       {"data:0123456\ndata:01234567\n\n"},
       {unnamed("0123456\n01234567")}},
      {"a long line in one piece, its event's later lines skipped",
       {"data: 0123456789abcdefghij\nevent: x\ndata: 1\n\ndata: 2\n\n"},
       {long_line, unnamed("2")}},
      {"a long line reported before its line feed comes",
       {"event: x\ndata: 0123456789", "abcdefgh"},
       {long_line}},
      {"a long line in pieces",
       {"data: 0123456789", "abcdef", "ghij\n\ndata: 2\n\n"},
       {long_line, unnamed("2")}},
      {"data that grows over the limit",
       {"data: 0123456789\ndata: abcdefgh\ndata: z\n\nevent: y\ndata: 3\n\n"},
       {long_data, named("y", "3")}},
      {"events before the long line are kept",
       {"data: 1\n\ndata: 0123456789abcdefghij\n\n"},
       {unnamed("1"), long_line}},
  };
  // A long line is reported as soon as it passes the limit, even before its line feed arrives, and
  // only once per event.
  for (const Case& c : cases) EXPECT_EQ(parse(c.chunks, kLimit), c.events) << c.what;

  // A body that never ends its line is reported once, however long it grows.
  std::vector<std::string> endless(1000, "0123456789");
  // The empty line ending the oversized 10000-byte event resets the parser, so data: ok after it
  // is dispatched normally.
  endless.push_back("\n\ndata: ok\n\n");
  EXPECT_EQ(parse(endless, kLimit), (std::vector<SseEvent>{long_line, unnamed("ok")}));
}

}  // namespace
}  // namespace zorvane::provider::opencode
