/*
 * Tests two parts of console output. printable turns control characters and invalid UTF-8 into
 * U+FFFD while keeping text, tabs and line feeds. ConsoleQueue is a bounded queue whose writer
 * hands each entry to a sink. HeldSink stands in for a terminal that stops reading: the tests fill
 * the queue while the writer is blocked in its first write, then release it and check the order of
 * the writes and the dropped-lines notices.
 */
#include "runtime/console.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::runtime {
namespace {

using namespace std::chrono_literals;

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Printable, ReplacesControlCharactersButLineFeedAndTab) {
  const struct {
    std::string name, text, shown;
  } cases[] = {
      {"plain text", "assistant> done 日本語\n", "assistant> done 日本語\n"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc"},
      {"clipboard (OSC 52)", "\x1b]52;c;ZXZpbA==\x07", kFffd + "]52;c;ZXZpbA==" + kFffd},
      {"title", "\x1b]0;owned\x1b\\", kFffd + "]0;owned" + kFffd + "\\"},
      {"clear screen", "\x1b[2J\x1b[H", kFffd + "[2J" + kFffd + "[H"},
      {"carriage return and backspace", "ok\rno\b", "ok" + kFffd + "no" + kFffd},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a" + kFffd + "b" + kFffd},
      {"C1 control sequence introducer",
       "\xC2\x9B"
       "31m",
       kFffd + "31m"},
      {"no-break space is text",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"invalid UTF-8", "\xFF\x9B", kFffd + kFffd},
  };
  // Only the escape, the control byte or the invalid byte itself is replaced; the printable rest
  // of a sequence stays, so "\x1b[2J" shows as U+FFFD followed by [2J. The two-byte C1 character
  // U+009B is replaced as one character, while U+00A0 is kept as text.
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.name;
  }
}

/// A sink that records what it is given and can be held shut, like a terminal that is not read.
class HeldSink {
 public:
  // Marks the writer as entered, then blocks it until open() is called. The text, tagged by
  // stream, is recorded only after release.
  void operator()(std::FILE* stream, std::string_view text) {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    written_.push_back((stream == stderr ? "err:" : "out:") + std::string(text));
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set once the writer first calls in; wait_entered waits for it.
  bool entered_ = false;
  // While false, every write blocks inside operator().
  bool open_ = false;
  std::vector<std::string> written_;
};

TEST(ConsoleQueue, WritesInOrderAndCountsWhatItDropsWhileTheOutputIsStuck) {
  HeldSink sink;
  // The capacity fits three entries of up to 4 bytes plus the per-entry cost. "id\n" is already
  // with the stuck writer, so e1, o2 and e3 fill the queue and the next pushes are refused. The
  // notice counts lines, not pushes: one from lost and two from "two\nlines\n" make 3.
  ConsoleQueue queue([&](std::FILE* s, std::string_view t) { sink(s, t); },
                     3 * (4 + ConsoleQueue::kEntryCost));
  EXPECT_TRUE(queue.push(stdout, "id\n"));
  sink.wait_entered();  // the writer is stuck in its first write
  EXPECT_TRUE(queue.push(stderr, "e1\n"));
  EXPECT_TRUE(queue.push(stdout, "o2\n"));
  EXPECT_TRUE(queue.push(stderr, "e3\n"));
  EXPECT_FALSE(queue.push(stderr, "lost\n"));
  EXPECT_FALSE(queue.push(stderr, "two\nlines\n"));
  EXPECT_FALSE(queue.flush(100ms)) << "no progress while the output is stuck";
  sink.open();
  EXPECT_TRUE(queue.flush(5s));
  EXPECT_TRUE(queue.push(stderr, "after\n"));
  EXPECT_TRUE(queue.flush(5s));
  // The notice is written after the entries queued before the loss and before any later output.
  EXPECT_EQ(sink.written(),
            (std::vector<std::string>{"out:id\n", "err:e1\n", "out:o2\n", "err:e3\n",
                                      "err:" + ConsoleQueue::dropped_notice(3), "err:after\n"}));
  EXPECT_EQ(ConsoleQueue::dropped_notice(3),
            "3 lines of console output dropped: the output did not keep up\n");
}

TEST(ConsoleQueue, EachRunOfLossesGetsItsOwnNoticeInPlace) {
  HeldSink sink;
  ConsoleQueue queue([&](std::FILE* s, std::string_view t) { sink(s, t); },
                     1 * (4 + ConsoleQueue::kEntryCost));
  EXPECT_TRUE(queue.push(stderr, "w0\n"));
  sink.wait_entered();
  EXPECT_TRUE(queue.push(stderr, "q1\n"));
  EXPECT_FALSE(queue.push(stderr, "x1\n"));
  EXPECT_FALSE(queue.push(stderr, "far too long for the queue\n"));
  sink.open();
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_FALSE(queue.push(stderr, std::string(200, 'y') + "\n")) << "longer than the capacity";
  EXPECT_TRUE(queue.push(stderr, "q2\n"));
  ASSERT_TRUE(queue.flush(5s));
  EXPECT_EQ(sink.written(), (std::vector<std::string>{
                                "err:w0\n", "err:q1\n", "err:" + ConsoleQueue::dropped_notice(2),
                                "err:" + ConsoleQueue::dropped_notice(1), "err:q2\n"}));
  EXPECT_EQ(ConsoleQueue::dropped_notice(1),
            "1 line of console output dropped: the output did not keep up\n");
}

}  // namespace
}  // namespace zorvane::runtime
