/*
 * Tests LineReader and LineWriter over pipes and local socket pairs. read_all_with sends each
 * chunk with its own write, so the chunk boundaries decide where reads can split a line. read_all
 * reads the same chunks once through next() and once through take() and fill(), and requires both
 * to agree. The cases cover splitting, CR LF, skipping blank lines, raw bytes, over-long lines
 * reported as head plus dropped count, read errors, serialised concurrent writes, and a broken
 * pipe reported as an error.
 */
#include "runtime/lines.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/async.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;
using zorvane::test::run_async;
using zorvane::test::spawn;

/// Writes `chunks` one write at a time into a pipe and collects every line a reader limited
/// to `max_line` gives, through next() or, with `views`, through take() and fill().
std::vector<Line> read_all_with(const std::vector<std::string>& chunks, std::size_t max_line,
                                bool views) {
  // The writer coroutine runs on the same executor as the reader, so reads and writes alternate
  // and the reader sees the chunks arrive over time.
  return run_async([&]() -> asio::awaitable<std::vector<Line>> {
    auto ex = co_await asio::this_coro::executor;
    asio::readable_pipe read_end(ex);
    asio::writable_pipe write_end(ex);
    asio::connect_pipe(read_end, write_end);
    spawn(ex, [&chunks, w = std::move(write_end)]() mutable -> asio::awaitable<void> {
      for (const auto& c : chunks)
        co_await asio::async_write(w, asio::buffer(c), asio::use_awaitable);
      // Closing the write end after the last chunk is what lets the reader reach end of stream;
      // without it both loops would wait forever.
      w.close();
    });
    LineReader reader(std::move(read_end), max_line);
    std::vector<Line> lines;
    for (;;) {
      if (views) {
        // take() returns lines already buffered without reading. Each one is copied into an owned
        // Line so it can be compared with what next() produced.
        while (const auto line = reader.take())
          lines.push_back({std::string(line->text), line->cut});
        // When nothing is buffered and at_end() is false, fill() reads more input; at_end() ends
        // the loop.
        if (reader.at_end()) break;
        const auto read = co_await reader.fill();
        EXPECT_TRUE(read.ok());
        if (!read.ok()) break;
        continue;
      }
      auto line = co_await reader.next();
      EXPECT_TRUE(line.ok());
      // next() wraps an optional in a Result; an empty optional marks the end of the stream.
      if (!line.ok() || !*line) break;
      lines.push_back(std::move(**line));
    }
    co_return lines;
  });
}

/// read_all_with() both ways, which must agree.
std::vector<Line> read_all(const std::vector<std::string>& chunks,
                           std::size_t max_line = kMaxLine) {
  std::vector<Line> lines = read_all_with(chunks, max_line, false);
  const std::vector<Line> viewed = read_all_with(chunks, max_line, true);
  // A mismatch is reported, but next()'s lines are still returned, so the caller's own checks also
  // run.
  EXPECT_TRUE(viewed == lines) << "take() and next() disagree";
  return lines;
}

/// The texts of read_all(chunks).
std::vector<std::string> read_lines(const std::vector<std::string>& chunks) {
  std::vector<std::string> texts;
  for (Line& line : read_all(chunks)) {
    // read_lines is used only for lines within the limit, so every line must come back whole, with
    // cut 0.
    EXPECT_EQ(line.cut, 0u);
    texts.push_back(std::move(line.text));
  }
  return texts;
}

TEST(LineReaderTest, SplitsStreamsIntoLines) {
  // long_a is longer than the buffer. exact is 8192 bytes, which the "buffer size" case treats as
  // exactly the buffer's size.
  const std::string long_a(20000, 'a');
  const std::string exact(8192, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Lines made only of white space, including multi-byte white space, are dropped. Raw invalid
  // bytes and leading spaces are kept unchanged.
  const std::vector<Case> cases = {
      {"empty stream", {}, {}},
      {"simple", {"one\ntwo\n"}, {"one", "two"}},
      {"crlf", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"carriage return inside a line stays", {"a\rb\n"}, {"a\rb"}},
      {"blank and white-space lines skipped",
       {"\n\r\n  \t\nx\n\n \xe3\x80\x80\n\xc2\xa0\ny\n"},
       {"x", "y"}},
      {"last line without line feed", {"one\ntwo"}, {"one", "two"}},
      {"last blank line without line feed", {"one\n   "}, {"one"}},
      {"line split across writes", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"crlf split between writes", {"one\r", "\ntwo\n"}, {"one", "two"}},
      {"line longer than the buffer", {long_a + "\nshort\n"}, {long_a, "short"}},
      {"line exactly the buffer size", {exact + "\n" + exact}, {exact, exact}},
      {"long line in small writes", {long_a.substr(0, 9000), long_a.substr(9000), "\n"}, {long_a}},
      {"raw bytes kept",
       {"\xff\xfe bad utf8\n{\"k\":\"\xe2\x82\xac\"}\n"},
       {"\xff\xfe bad utf8", "{\"k\":\"\xe2\x82\xac\"}"}},
      {"leading white space kept", {"  indented  \n"}, {"  indented  "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_lines(c.chunks), c.lines) << c.name;
  }
}

TEST(LineReaderTest, LinesOverTheLimitComeAsTheirHeadAndTheCountOfBytesDropped) {
  constexpr std::size_t kLimit = 5000;
  const std::string head(kLineHead, 'h');
  // over is exactly kLimit + 1 bytes, kLineHead 'h' then 'x'. Only the head survives, and cut =
  // kLimit + 1 − kLineHead.
  const std::string over = head + std::string(kLimit + 1 - kLineHead, 'x');  // limit + 1
  const std::string at_limit(kLimit, 'k');
  // huge is the head followed by 100000 'y', so its expected cut is 100000. In the carriage-return
  // case the '\r' adds one more, giving 100001.
  const std::string huge = head + std::string(100000, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Line> lines;
  };
  const std::vector<Case> cases = {
      {"a line at the limit is whole", {at_limit + "\nnext\n"}, {{at_limit}, {"next"}}},
      {"one byte over, read at once",
       {over + "\nnext\n"},
       {{head, kLimit + 1 - kLineHead}, {"next"}}},
      {"over the limit across many reads",
       {huge.substr(0, 30000), huge.substr(30000, 40000), huge.substr(70000), "\nnext\n"},
       {{head, 100000}, {"next"}}},
      {"the line feed ends the drop, the next line is whole",
       {huge + "\nnext", "\n" + at_limit + "\n"},
       {{head, 100000}, {"next"}, {at_limit}}},
      {"a carriage return is part of what is dropped", {huge + "\r\n"}, {{head, 100001}}},
      {"the stream ends inside the line", {huge}, {{head, 100000}}},
  };
  for (const auto& c : cases) {
    const std::vector<Line> lines = read_all(c.chunks, kLimit);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The sizes are compared first, so a failure prints two lengths instead of dumping strings
      // thousands of bytes long.
      EXPECT_EQ(lines[i].text.size(), c.lines[i].text.size()) << c.name << " line " << i;
      EXPECT_TRUE(lines[i] == c.lines[i]) << c.name << " line " << i << ": cut " << lines[i].cut;
    }
  }
}

TEST(LineReaderTest, TheLimitNamesTheLengthOfTheLine) {
  // The message gives the head's size plus cut as the line's length: kLineHead + 20000000 =
  // 20004096.
  EXPECT_EQ(too_long_text(Line{std::string(kLineHead, 'a'), 20000000}),
            "line of 20004096 bytes is longer than the limit of 16777216 bytes");
}

TEST(LineReaderTest, ReadsFromSockets) {
  auto lines = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    // "\r\n\n" ends the first line and then a blank line, which is skipped. The last line has no
    // line feed and still arrives once a is closed.
    co_await asio::async_write(a, asio::buffer(std::string("{\"a\":1}\r\n\n{\"b\":2}")),
                               asio::use_awaitable);
    a.close();
    LineReader reader(std::move(b));
    std::vector<std::string> out;
    while (true) {
      auto line = co_await reader.next_line();
      if (!line.ok() || !*line) break;
      out.push_back(**line);
    }
    co_return out;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
}

TEST(LineReaderTest, ReadFailureIsAnError) {
  auto result = run_async([]() -> asio::awaitable<Result<std::optional<std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    // Reading from a stream that was closed underneath the reader fails.
    LineReader reader(std::move(b));
    // The stream is closed through the reader's own accessor, so the next read fails on a closed
    // descriptor.
    reader.stream().close();
    co_return co_await reader.next_line();
  });
  ASSERT_FALSE(result.ok());
  // Only a non-empty message is required, because its exact text depends on the platform.
  EXPECT_FALSE(result.error().message().empty());
}

constexpr int kWriters = 8;
constexpr int kLinesEach = 40;

TEST(LineWriterTest, ConcurrentWritersNeverInterleave) {
  // Lines far longer than PIPE_BUF, written by 8 coroutines on 4 threads: without
  // serialisation the pipe would mix partial lines.
  auto seen = run_async([]() -> asio::awaitable<std::map<int, std::vector<std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::readable_pipe read_end(ex);
    asio::writable_pipe write_end(ex);
    asio::connect_pipe(read_end, write_end);
    auto writer = std::make_shared<LineWriter<asio::writable_pipe>>(std::move(write_end));
    // Counts writers still running. The last one to finish closes the pipe, so the reader loop
    // below ends.
    auto remaining = std::make_shared<std::atomic<int>>(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      spawn(ex, [writer, remaining, w]() -> asio::awaitable<void> {
        for (int i = 0; i < kLinesEach; ++i) {
          // Each line is "w:i:" followed by 30000 copies of the writer's letter, far more than a
          // single atomic pipe write.
          std::string line = std::to_string(w) + ":" + std::to_string(i) + ":" +
                             std::string(30000, static_cast<char>('a' + w));
          auto r = co_await writer->write_line(line);
          EXPECT_TRUE(r.ok());
        }
        if (--*remaining == 0) writer->stream().close();
      });
    }
    LineReader reader(std::move(read_end));
    std::map<int, std::vector<std::string>> seen;
    for (;;) {
      auto line = co_await reader.next_line();
      EXPECT_TRUE(line.ok());
      if (!line.ok() || !*line) break;
      const std::string& l = **line;
      const auto first = l.find(':');
      const auto second = l.find(':', first + 1);
      // The writer number sits before the first colon and the line number between the two colons.
      const int w = std::stoi(l.substr(0, first));
      const std::string body = l.substr(second + 1);
      EXPECT_EQ(body, std::string(30000, static_cast<char>('a' + w)))
          << "line of writer " << w << " damaged";
      // Line numbers are kept in arrival order. The check below requires 0 to 39 in sequence, so
      // each writer's lines also keep their order.
      seen[w].push_back(l.substr(first + 1, second - first - 1));
    }
    co_return seen;
  });
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
  for (const auto& [w, numbers] : seen) {
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kLinesEach)) << w;
    for (int i = 0; i < kLinesEach; ++i) EXPECT_EQ(numbers[i], std::to_string(i)) << w;
  }
}

// By default, writing to a pipe with no reader raises SIGPIPE and kills the process. Here the
// second write must instead come back as an error Result.
TEST(LineWriterTest, WritingToAClosedPipeIsAnErrorNotASignal) {
  auto results = run_async([]() -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::readable_pipe read_end(ex);
    asio::writable_pipe write_end(ex);
    asio::connect_pipe(read_end, write_end);
    LineWriter writer(std::move(write_end));
    auto first = co_await writer.write_line("before");
    // The first line is still unread in the pipe when the read end closes; the second write then
    // has no reader.
    read_end.close();
    auto second = co_await writer.write_line("after");
    co_return std::make_pair(std::move(first), std::move(second));
  });
  EXPECT_TRUE(results.first.ok());
  ASSERT_FALSE(results.second.ok());
  // The error carries errno 32 in the "(os error N)" form.
  EXPECT_EQ(results.second.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace zorvane::runtime
