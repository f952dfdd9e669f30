// The per-turn process runner against small shell scripts: real processes, pipes and
// process groups.

#include "provider/conversation/turn_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/async.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::provider::conversation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ends_soon;
using test::has_ended;

// One line delivered to the sink, tagged with the stream name "stdout" or "stderr".
struct Line {
  std::string stream;
  std::string text;
  bool operator==(const Line&) const = default;
};

// status starts as an error so a run that never assigns it fails the ok checks. took lets tests
// assert that ending did not wait out the full timings.
struct Outcome {
  Result<std::string> status = Error("not run");
  std::vector<Line> lines;
  std::chrono::milliseconds took{0};
};

/// Runs the runner on a strand of its own, as the adapters do.
Result<std::string> run_on_strand(TurnCommand command, InterruptReceiver& receiver,
                                  TurnLineSink sink, TurnTimings timings = {}) {
  Result<std::string> status = Error("not run");
  // The runner is spawned on a strand made for this call, so its handlers run one at a time.
  test::run_async([&](asio::any_io_executor ex) {
    return asio::co_spawn(
        asio::make_strand(ex),
        [&]() -> asio::awaitable<void> {
          status = co_await run_turn_process(std::move(command), receiver, sink, timings);
        },
        asio::use_awaitable);
  });
  return status;
}

/// Runs a shell script as a turn's process on a strand; `on_line` sees each line (with the
/// interrupt's sender, to interrupt from there).
Outcome run_script(std::string script, InterruptSender& sender, InterruptReceiver& receiver,
                   TurnTimings timings = {},
                   std::function<void(const Line&, InterruptSender&)> on_line = {},
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  Outcome run;
  std::mutex mutex;
  // on_line runs before the lock is taken, so it can send an interrupt from inside a line; the
  // mutex guards only the shared vector of lines.
  TurnLineSink sink = [&](std::string_view stream, std::string text) {
    Line line{std::string(stream), std::move(text)};
    if (on_line) on_line(line, sender);
    const std::lock_guard lock(mutex);
    run.lines.push_back(std::move(line));
  };
  // "sh" becomes the script's $0, so "$@" is empty unless a test adds arguments; the prompt test
  // relies on this to see only "arg=sh".
  TurnCommand command{"/bin/sh", {"-c", std::move(script), "sh"}, std::move(env)};
  const auto started = std::chrono::steady_clock::now();
  run.status = run_on_strand(std::move(command), receiver, sink, timings);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return run;
}

Outcome run_script(std::string script, TurnTimings timings = {},
                   std::function<void(const Line&, InterruptSender&)> on_line = {},
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  // The watch starts at false, meaning not interrupted; sending true asks for an interrupt.
  auto [sender, receiver] = runtime::make_watch(false);
  return run_script(std::move(script), sender, receiver, timings, std::move(on_line),
                    std::move(env));
}

// Shows that CR LF is stripped, that empty and blank lines are dropped, and that a 20000-byte line
// arrives whole. With no prompt, stdin is /dev/null, and a final line without a line feed is still
// delivered. A non-zero exit is a normal status, not an error.
TEST(TurnProcess, StreamsLinesOfBothStreamsAndEndsWithTheExitText) {
  // Set in the test's own environment; the script printing "unset" shows it is not passed to the
  // turn's process, while command env entries are.
  const test::ScopedEnv token("ZV_MCP_TOKEN", "another-turns-token");
  const std::string long_line(20000, 'x');
  const Outcome run = run_script(
      "printf '{\"a\":1}\\r\\n\\n   \\nplain\\n'; printf 'warn\\n' >&2; printf '%s\\n' \"$LONG\"; "
      "printf 'stdin=%s\\n' \"$(readlink /proc/self/fd/0)\"; "
      "printf 'token=%s own=%s\\n' \"${ZV_MCP_TOKEN-unset}\" \"$ZV_TURN_OWN\"; "
      "printf 'no line feed'; exit 3",
      {}, {}, {{"LONG", long_line}, {"ZV_TURN_OWN", "mine"}});
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(*run.status, "exit status: 3");
  std::vector<Line> out;
  for (const Line& line : run.lines) {
    if (line.stream == "stdout") out.push_back(line);
  }
  const std::vector<Line> expected = {{"stdout", "{\"a\":1}"},
                                      {"stdout", "plain"},
                                      {"stdout", long_line},
                                      {"stdout", "stdin=/dev/null"},
                                      {"stdout", "token=unset own=mine"},
                                      {"stdout", "no line feed"}};
  EXPECT_EQ(out, expected);
  // Besides the stdout lines there is exactly one line, the stderr "warn".
  EXPECT_EQ(run.lines.size(), expected.size() + 1);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), Line{"stderr", "warn"}), run.lines.end());
}

// "--version\n-p x" is 14 bytes: wc -c counts them all, and no option reaches the argument list.
// The large prompt must not deadlock or fail whether the program reads all of it, none of it, or
// closes its input partway.
TEST(TurnProcess, ThePromptIsReadWholeOnStandardInputAndNeverAnArgument) {
  struct Case {
    const char* what;
    std::string script;
    std::string prompt;
    std::vector<std::string> lines;
  };
  const std::string big(300000, 'p');  // larger than a pipe holds and than one argument may be
  const Case cases[] = {
      {"read to its end",
       "wc -c; for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done",
       "--version\n-p x",
       {"14", "arg=sh"}},
      {"larger than a pipe", "wc -c", big, {"300000"}},
      {"left unread by a program that ends", "echo done", big, {"done"}},
      {"cut short by a program that closes its input",
       "head -c 3; echo; exec 0<&-; sleep 0.2",
       big,
       {"ppp"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    auto [sender, receiver] = runtime::make_watch(false);
    TurnLineSink sink = [&lines](std::string_view, std::string line) {
      lines.push_back(std::move(line));
    };
    TurnCommand command{"/bin/sh", {"-c", c.script, "sh"}, {}};
    command.prompt = c.prompt;
    const Result<std::string> status = run_on_strand(std::move(command), receiver, sink);
    ASSERT_TRUE(status.ok()) << c.what << ": " << status.error().message();
    EXPECT_EQ(*status, "exit status: 0") << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

// Each script prints a background child's pid, then blocks. The first line triggers an interrupt,
// and the child must then end even when TERM is ignored by the leader or by the child itself.
TEST(TurnProcess, AnInterruptEndsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;  // prints a descendant's pid, then runs until killed
  };
  const Case cases[] = {
      {"leaving on SIGTERM", "sleep 60 & echo $!; exec sleep 60"},
      {"ignoring SIGTERM", "trap '' TERM; sleep 60 & echo $!; exec sleep 60"},
      {"leader gone, descendant ignoring SIGTERM",
       "(trap '' TERM; exec sleep 60) & echo $!; exec sleep 60"},
  };
  for (const Case& c : cases) {
    int descendant = 0;
    const Outcome run = run_script(c.script, TurnTimings{200ms, 2000ms},
                                   [&](const Line& line, InterruptSender& sender) {
                                     descendant = std::atoi(line.text.c_str());
                                     sender.send(true);
                                   });
    ASSERT_TRUE(run.status.ok()) << c.name << ": " << run.status.error().message();
    EXPECT_EQ(*run.status, "interrupted") << c.name;
    ASSERT_GT(descendant, 0) << c.name;
    EXPECT_TRUE(ends_soon(descendant)) << c.name << ": a process of the group survived";
    // Finishing well under the 2000ms in the timings shows the readers did not wait their full
    // time once the group was gone.
    EXPECT_LT(run.took, 1500ms) << c.name << ": the readers waited for their full time";
  }
}

// With the interrupt already set, the result is "interrupted" and the marker file is never
// created, so the script never ran.
TEST(TurnProcess, AnInterruptAskedForBeforeTheStartStartsNothing) {
  test::TempDir dir;
  const auto marker = dir.path() / "ran";
  auto [sender, receiver] = runtime::make_watch(false);
  sender.send(true);
  const Outcome run = run_script("touch '" + marker.string() + "'", sender, receiver);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(*run.status, "interrupted");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The background sleep inherits the output pipes and keeps them open. The turn must still end soon
// after the leader exits, and the sleep is left running.
TEST(TurnProcess, ADescendantHoldingThePipesCannotHoldTheTurn) {
  int descendant = 0;
  const Outcome run = run_script("sleep 60 & echo $!; echo done; exit 0", TurnTimings{200ms, 300ms},
                                 [&](const Line& line, InterruptSender&) {
                                   // Only the first line, the pid, is parsed; the later "done"
                                   // line is ignored.
                                   if (descendant == 0) descendant = std::atoi(line.text.c_str());
                                 });
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(*run.status, "exit status: 0");
  EXPECT_EQ(run.lines.back(), (Line{"stdout", "done"}));
  EXPECT_LT(run.took, 5s);
  ASSERT_GT(descendant, 0);
  EXPECT_FALSE(has_ended(descendant)) << "a turn that ended by itself leaves its descendants be";
  ::kill(descendant, SIGKILL);
}

TEST(TurnProcess, AProcessThatCannotStartIsAnErrorAndNeverACutArgument) {
  // 32 pages is the Linux limit for one argument string including its terminating NUL, so max is
  // the longest content allowed.
  const std::size_t max = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
  struct Case {
    TurnCommand command;
    std::string message;
  };
  TurnCommand with_nul{"/bin/cat", {}, {}};
  with_nul.prompt = std::string("before\0after", 12);
  TurnCommand over_limit{"/bin/cat", {}, {}};
  over_limit.prompt = "12345";
  over_limit.prompt_limit = 4;
  // Each bad command fails before it starts. NUL bytes and over-long prompts or arguments are
  // reported by argument number counted from 1, never silently cut, and a missing program reports
  // the operating system's error text.
  const Case cases[] = {
      {{"zv-no-such-provider-cli", {"--print"}, {}}, "No such file or directory (os error 2)"},
      {with_nul, "the prompt holds a NUL byte"},
      {over_limit, "the prompt is 5 bytes long, more than the 4 the program reads"},
      {{"/bin/echo", {"--", std::string("before\0after", 12)}, {}}, "argument 2 holds a NUL byte"},
      {{"/bin/echo", {"--", std::string(max + 1, 'p')}, {}},
       "argument 2 is " + std::to_string(max + 1) + " bytes long, more than the " +
           std::to_string(max) + " one argument may hold"},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = runtime::make_watch(false);
    TurnCommand command = c.command;
    // An empty sink is enough, since none of these commands produces a line.
    const Result<std::string> status = run_on_strand(std::move(command), receiver, {});
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zorvane::provider::conversation
