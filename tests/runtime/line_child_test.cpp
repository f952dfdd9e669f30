/*
 * Tests LineChild by starting /bin/sh scripts with handlers that record every callback into a
 * shared Reports, and checks those records once run_async returns. Each test writes with
 * write_line, then drops or kills the child; the checks after run_async expect the end of output
 * and the exit status to have been reported by then. The cases cover the order of both streams and
 * the exit, lines from concurrent writers that must not mix, killing the child while a write is
 * blocked, and one exit per child among many. They also cover handlers that throw, a line over
 * kMaxLine, and a start that fails.
 */
#include "runtime/line_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/console.hpp"
#include "runtime/oneshot.hpp"
#include "tests/support/async.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;
using test::run_async;

// The script goes to the shell as one argument after "-c", so each test can describe its child's
// behaviour in a single shell line.
ProcessCommand sh(std::string script) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

/// Everything the handlers of one child reported, in the order each stream delivered it.
struct Reports {
  // Every handler takes this lock before it touches any vector, so stdout, stderr and exit reports
  // can arrive concurrently without racing on the vectors.
  std::mutex mutex;
  std::vector<std::string> out;  // stdout lines, then "<closed>"
  std::vector<std::string> err;
  // One entry per reported exit: either ExitStatus::describe() or the error message of a failed
  // Result.
  std::vector<std::string> exits;
};

// Each handler captures the shared_ptr by value, so Reports stays alive as long as any copy of a
// handler does, even after the test's coroutine has returned.
LineChildHandlers recording(std::shared_ptr<Reports> reports) {
  LineChildHandlers h;
  h.stdout_line = [reports](std::string_view line) {
    std::lock_guard guard(reports->mutex);
    reports->out.emplace_back(line);
  };
  // The end-of-output and exit handlers are coroutines, unlike the line handlers; the lock is
  // released at co_return and held across no suspension.
  h.stdout_closed = [reports]() -> asio::awaitable<void> {
    std::lock_guard guard(reports->mutex);
    reports->out.push_back("<closed>");
    co_return;
  };
  h.stderr_line = [reports](std::string_view line) {
    std::lock_guard guard(reports->mutex);
    reports->err.emplace_back(line);
  };
  h.exited = [reports](Result<ExitStatus> status) -> asio::awaitable<void> {
    std::lock_guard guard(reports->mutex);
    reports->exits.push_back(status.ok() ? status->describe() : status.error().message());
    co_return;
  };
  return h;
}

// The script echoes each input line to both streams, prints "last" only after standard input
// reaches end of file, and exits with 4. So "last" proves that dropping the child closed its
// input.
TEST(LineChildTest, ReportsBothStreamsTheEndOfOutputAndTheExit) {
  auto reports = std::make_shared<Reports>();
  run_async([&]() -> asio::awaitable<void> {
    auto child = LineChild::start(
        co_await asio::this_coro::executor,
        sh("while read l; do echo \"out:$l\"; echo \"err:$l\" >&2; done; echo last; exit 4"),
        recording(reports));
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    // The empty line still produces "out:" and "err:", which shows that write_line sends the line
    // feed even when the text is empty.
    for (std::string line : {"a", "", "b c"}) {
      EXPECT_TRUE((co_await (*child)->write_line(line)).ok());
    }
    // Destroying the LineChild closes standard input; the watchers report the rest.
  });
  // "last" comes before "<closed>", so the end of output is reported only after the final line.
  EXPECT_EQ(reports->out,
            (std::vector<std::string>{"out:a", "out:", "out:b c", "last", "<closed>"}));
  EXPECT_EQ(reports->err, (std::vector<std::string>{"err:a", "err:", "err:b c"}));
  EXPECT_EQ(reports->exits, std::vector<std::string>{"exit status: 4"});
}

TEST(LineChildTest, LinesOfConcurrentWritersNeverInterleave) {
  // Lines longer than the pipe's atomic write size, from eight writers at once.
  constexpr int kWriters = 8, kLines = 100;
  auto reports = std::make_shared<Reports>();
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Because of exec, cat itself holds standard output. The stream ends right after cat sees end
    // of input, and no shell stays behind.
    auto started = LineChild::start(ex, sh("exec cat"), recording(reports));
    EXPECT_TRUE(started.ok());
    if (!started.ok()) co_return;
    // A shared_ptr lets each writer coroutine keep the child alive. The child is destroyed, and
    // its input closed, only when the last writer returns.
    std::shared_ptr<LineChild> child = std::move(*started);
    for (int w = 0; w < kWriters; ++w) {
      // The last writer to finish releases the child, which closes its standard input.
      asio::co_spawn(
          ex,
          [](std::shared_ptr<LineChild> c, int writer) -> asio::awaitable<void> {
            for (int i = 0; i < kLines; ++i) {
              // Each line is the writer's digit followed by 10000 copies of its letter. For writer
              // 3 that is "3" and 10000 'd', 10001 bytes in all.
              const std::string line = std::to_string(writer) + std::string(10000, 'a' + writer);
              EXPECT_TRUE((co_await c->write_line(line)).ok());
            }
          }(child, w),
          asio::detached);
    }
  });
  // 8 writers × 100 lines = 800 lines, plus the single "<closed>" entry, gives 801.
  ASSERT_EQ(reports->out.size(), kWriters * kLines + 1u);
  EXPECT_EQ(reports->out.back(), "<closed>");
  std::map<char, int> per_writer;
  for (std::size_t i = 0; i + 1 < reports->out.size(); ++i) {
    const std::string& line = reports->out[i];
    ASSERT_EQ(line.size(), 10001u);
    // The first byte names the writer, and 'a' + (writer − '0') gives back its letter: '5' gives
    // 'f'. Any other letter in the line means two writes were mixed.
    const char writer = line[0];
    EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + (writer - '0')), 1), std::string::npos)
        << "line " << i << " mixes writers";
    ++per_writer[writer];
  }
  // All 8 writers must appear, and each exactly kLines times, so no line was lost or split.
  EXPECT_EQ(per_writer.size(), static_cast<std::size_t>(kWriters));
  for (const auto& [writer, count] : per_writer) EXPECT_EQ(count, kLines) << writer;
}

TEST(LineChildTest, KillEndsTheGroupWhileAWriteIsBlocked) {
  auto reports = std::make_shared<Reports>();
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The shell never reads, and its sleep keeps standard output open unless it dies too.
    auto started = LineChild::start(ex, sh("sleep 60; echo never"), recording(reports));
    EXPECT_TRUE(started.ok());
    if (!started.ok()) co_return;
    std::shared_ptr<LineChild> child = std::move(*started);
    // The oneshot carries the Result of the detached write back to this coroutine, so the test can
    // wait for the write to finish after the kill.
    auto [done_sender, done] = make_oneshot<Result<void>>();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<LineChild> c,
           OneshotSender<Result<void>> sender) -> asio::awaitable<void> {
          const std::string big(1 << 20, 'x');  // far more than the pipe holds
          sender.send(co_await c->write_line(big));
        }(child, std::move(done_sender)),
        asio::detached);
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));  // lets the write fill the pipe
    co_await pause.async_wait(asio::use_awaitable);
    // sleep inherits the shell's standard output. "<closed>" and SIGKILL can both be reported only
    // if the kill also reached sleep, which is why it must end the whole group.
    EXPECT_TRUE(child->kill().ok());
    // recv yields an empty optional if the sender is dropped without sending; the check treats
    // that case as a failure too.
    std::optional<Result<void>> written = co_await done.recv();
    EXPECT_TRUE(written && !written->ok()) << "the blocked write must fail once the child died";
  });
  // Only "<closed>": the shell died before it could print "never".
  EXPECT_EQ(reports->out, std::vector<std::string>{"<closed>"});
  EXPECT_EQ(reports->exits, std::vector<std::string>{"signal: 9 (SIGKILL)"});
}

TEST(LineChildTest, EachChildReportsItsOwnExit) {
  constexpr int kChildren = 12;
  std::vector<std::shared_ptr<Reports>> reports;
  for (int i = 0; i < kChildren; ++i) reports.push_back(std::make_shared<Reports>());
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each LineChild is dropped at the end of its iteration. Every child exits with its own index,
    // so an exit delivered to the wrong Reports would show up as a wrong number.
    for (int i = 0; i < kChildren; ++i) {
      auto child =
          LineChild::start(ex, sh("echo " + std::to_string(i) + "; exit " + std::to_string(i)),
                           recording(reports[i]));
      EXPECT_TRUE(child.ok());
    }
  });
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(reports[i]->out, (std::vector<std::string>{std::to_string(i), "<closed>"}));
    EXPECT_EQ(reports[i]->exits, std::vector<std::string>{"exit status: " + std::to_string(i)});
  }
}

TEST(LineChildTest, AWatcherThatDiesEndsItsStreamAsTheEndOfOutputDoesAndSaysWhy) {
  // Out of memory in the middle of the output (injected by the handler): the lines after it
  // are not read, the end of output is reported once, and standard error says why.
  auto reports = std::make_shared<Reports>();
  LineChildHandlers handlers = recording(reports);
  // The wrapper throws bad_alloc on "boom" and otherwise records through the original handler,
  // which it holds by copy.
  handlers.stdout_line = [record = handlers.stdout_line](std::string_view line) {
    if (line == "boom") throw std::bad_alloc();
    record(line);
  };
  // The exit handler always throws, to show how the exit watcher reports its own failure.
  handlers.exited = [](Result<ExitStatus>) -> asio::awaitable<void> {
    throw std::runtime_error("exit handler broke");
    co_return;
  };
  // Standard error is captured because the watchers' failure messages are expected there.
  testing::internal::CaptureStderr();
  run_async([&]() -> asio::awaitable<void> {
    auto child = LineChild::start(co_await asio::this_coro::executor,
                                  sh("echo one; echo boom; echo three; exec cat"), handlers);
    EXPECT_TRUE(child.ok());
  });
  // The console is flushed first, so everything written through it reaches the captured stderr
  // before it is read.
  EXPECT_TRUE(flush_console());
  const std::string err = testing::internal::GetCapturedStderr();
  // Only "one" is recorded. After the throw the reader stops, yet it still reports the end of
  // output, and only once.
  EXPECT_EQ(reports->out, (std::vector<std::string>{"one", "<closed>"}));
  EXPECT_NE(err.find("the reader of the standard output of /bin/sh stopped: std::bad_alloc\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the exit watcher of /bin/sh stopped: exit handler broke\n"),
            std::string::npos)
      << err;
}

TEST(LineChildTest, ALineOverTheLimitReachesTheCutHandlerWithItsHead) {
  auto reports = std::make_shared<Reports>();
  auto cut = std::make_shared<std::vector<Line>>();
  LineChildHandlers handlers = recording(reports);
  // A cut handler on stdout receives each over-long line as a Line; it appends under the same
  // mutex as the recording handlers.
  handlers.stdout_cut = [reports, cut](Line line) {
    std::lock_guard guard(reports->mutex);
    cut->push_back(std::move(line));
  };
  // This is 3,000,000 bytes over kMaxLine, so the line must be cut.
  constexpr std::size_t kLength = kMaxLine + 3000000;
  run_async([&]() -> asio::awaitable<void> {
    // The script writes "before", then one line of kLength 'a's, then "after" on stdout, then
    // 100000 'b's with no line feed on stderr.
    auto child = LineChild::start(
        co_await asio::this_coro::executor,
        sh("echo before; head -c " + std::to_string(kLength) +
           " /dev/zero | tr '\\0' a; echo; echo after; head -c 100000 /dev/zero | tr '\\0' b >&2"),
        handlers);
    EXPECT_TRUE(child.ok());
  });
  EXPECT_EQ(reports->out, (std::vector<std::string>{"before", "after", "<closed>"}));
  ASSERT_EQ(cut->size(), 1u);
  // The head keeps kLineHead bytes, and cut counts the rest, kLength − kLineHead, so head plus cut
  // gives back the full length.
  EXPECT_EQ(cut->front(), (Line{std::string(kLineHead, 'a'), kLength - kLineHead}));
  // Standard error has no cut handler: a long line there arrives whole below the limit.
  EXPECT_EQ(reports->err, std::vector<std::string>{std::string(100000, 'b')});
}

TEST(LineChildTest, StartFailureReportsNothing) {
  auto reports = std::make_shared<Reports>();
  run_async([&]() -> asio::awaitable<void> {
    ProcessCommand command;
    command.program = "zv-line-child-no-such-program";
    auto child = LineChild::start(co_await asio::this_coro::executor, command, recording(reports));
    EXPECT_FALSE(child.ok());
    if (!child.ok()) {
      // LineChild::start fails because the program does not exist, and the error uses the "(os
      // error 2)" form.
      EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
    }
  });
  // A failed start calls no handler at all, not even the end-of-output or exit handler.
  EXPECT_TRUE(reports->out.empty() && reports->err.empty() && reports->exits.empty());
}

}  // namespace
}  // namespace zorvane::runtime
