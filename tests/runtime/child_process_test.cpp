/*
 * Tests ChildProcess and run_captured against real processes. Most tests build a ProcessCommand,
 * often a /bin/sh -c script made by sh(), run it to the end through captured() and compare the
 * Captured output and ExitStatus text. Others spawn a ChildProcess by hand inside a run_async
 * coroutine to check pipes, kill, process groups and reaping. ScopedEnv sets the parent's
 * variables for one test only. The group and orphan tests record a grandchild's pid and afterwards
 * ask ends_soon whether it died; the orphan test starts the helper binary named by
 * ZV_CHILD_HELPER.
 */
#include "runtime/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child_environment.hpp"
#include "runtime/lines.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::runtime {
namespace {
namespace asio = boost::asio;
using zorvane::test::ends_soon;
using zorvane::test::has_ended;
using zorvane::test::run_async;
using zorvane::test::spawn;

// Builds /bin/sh -c script with "sh" as $0, so each extra argument becomes $1, $2 and so on and is
// never parsed by the shell; sh("echo $1", {"x"}) prints x.
ProcessCommand sh(std::string script, std::vector<std::string> extra = {}) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script), "sh"};
  for (auto& a : extra) command.args.push_back(std::move(a));
  return command;
}

// Runs the command to completion on run_async's io_context. If the child cannot start, this
// records a non-fatal failure and returns an empty Captured, so the caller's own checks fail on
// empty output instead of dereferencing a missing value.
Captured captured(ProcessCommand command) {
  auto r = run_async([&] { return run_captured(command); });
  if (!r.ok()) ADD_FAILURE() << "run_captured failed: " << r.error().report();
  return r.ok() ? std::move(*r) : Captured{};
}

/// The first line of the child's standard output.
asio::awaitable<std::string> first_line(ChildProcess& child) {
  // take_stdout hands the pipe over only once; an empty optional, because the stream is not piped
  // or was already taken, gives an empty line.
  auto out = child.take_stdout();
  if (!out) co_return "";
  LineReader reader(std::move(*out));
  auto line = co_await reader.next_line();
  // An error, or end of output before any line, yields "". Callers then get pid 0 from atoi and
  // catch it with ASSERT_GT.
  co_return line.ok() && line->has_value() ? **line : "";
}

TEST(ExitStatusTest, DescribesWaitStatuses) {
  struct Case {
    int raw;
    std::string text;
    bool success;
  };
  // Raw waitpid() words: exit code in bits 8-15, signal in bits 0-6, core flag 0x80.
  const std::vector<Case> cases = {
      {0, "exit status: 0", true},
      {3 << 8, "exit status: 3", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGTERM, "signal: 15 (SIGTERM)", false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
  };
  for (const auto& c : cases) {
    // Only a zero word is success; for example 3 << 8 is 768, which reads as exit code 3 and fails
    // success().
    ExitStatus s = ExitStatus::from_wait_status(c.raw);
    EXPECT_EQ(s.describe(), c.text) << c.raw;
    EXPECT_EQ(s.success(), c.success) << c.raw;
  }
}

TEST(ChildProcessTest, ReportsExitCodesAndSignalsOfRealProcesses) {
  struct Case {
    std::string script;
    std::string text;
  };
  // $$ is the shell's own pid, so kill -KILL $$ makes the child die of the signal itself and
  // report a signal instead of an exit code.
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    Captured r = captured(sh(c.script));
    EXPECT_EQ(r.status.describe(), c.text) << c.script;
  }
}

TEST(ChildProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  // Each argument holds something a shell would expand, split or drop: spaces, $HOME, ;, quotes,
  // the empty string and a glob. The script prints every "$@" element in brackets, so any change
  // shows as a different line and the empty argument as [].
  const std::vector<std::string> args = {"two words", "$HOME", "a;b", "'quoted\"", "", "*"};
  Captured r = captured(sh("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", args));
  EXPECT_EQ(r.out, "[two words]\n[$HOME]\n[a;b]\n['quoted\"]\n[]\n[*]\n");
  EXPECT_TRUE(r.status.success());
}

TEST(ChildProcessTest, AddsEnvironmentOnTopOfTheInheritedOne) {
  // The child should inherit the first variable, see the second overridden by command.env, and get
  // ZV_RT_NEW with its = and space intact.
  const test::ScopedEnv env({{"ZV_RT_INHERITED", "from-parent"}, {"ZV_RT_REPLACED", "old"}});
  ProcessCommand command =
      sh("printf '%s|%s|%s' \"$ZV_RT_INHERITED\" \"$ZV_RT_REPLACED\" \"$ZV_RT_NEW\"");
  command.env = {{"ZV_RT_REPLACED", "new"}, {"ZV_RT_NEW", "x=y z"}};
  EXPECT_EQ(captured(command).out, "from-parent|new|x=y z");
}

TEST(ChildProcessTest, WithheldVariablesDoNotReachChildren) {
  const test::ScopedEnv env({{"ZV_RT_SECRET", "s1"},
                             {"ZV_RT_GIVEN_SECRET", "s2"},
                             {"ZV_RT_KEPT", "k"},
                             {"https_proxy", "http://proxy.invalid:3128"}});
  // ZV_RT_SECRET is withheld and must not arrive. ZV_RT_GIVEN_SECRET is withheld too but still
  // arrives because command.env sets it. The unlisted variables pass through unchanged.
  withhold_from_children({"ZV_RT_SECRET", "ZV_RT_GIVEN_SECRET"});
  ProcessCommand command;
  command.program = "env";
  command.env = {{"ZV_RT_GIVEN_SECRET", "given"}};
  // The leading newline lets each search match a whole NAME= at the start of a line, so the first
  // variable env prints is found too, and a longer name that merely ends in the searched one is
  // not.
  const std::string out = "\n" + captured(command).out;
  EXPECT_EQ(out.find("\nZV_RT_SECRET="), std::string::npos) << out;
  EXPECT_NE(out.find("\nZV_RT_GIVEN_SECRET=given\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nZV_RT_KEPT=k\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhttps_proxy=http://proxy.invalid:3128\n"), std::string::npos) << out;
}

TEST(ChildProcessTest, NamesWithheldForOneChildStayOutUnlessSetForIt) {
  const test::ScopedEnv env("ZV_RT_OTHER_TOKEN", "inherited");
  ProcessCommand hidden;
  hidden.program = "env";
  // This withhold is on the command, not global. The same name set in its own env arrives as
  // "own", and a plain command still inherits the parent's value.
  hidden.withhold = {"ZV_RT_OTHER_TOKEN"};
  const std::string without = "\n" + captured(hidden).out;
  EXPECT_EQ(without.find("\nZV_RT_OTHER_TOKEN="), std::string::npos) << without;
  hidden.env = {{"ZV_RT_OTHER_TOKEN", "own"}};
  const std::string own = "\n" + captured(hidden).out;
  EXPECT_NE(own.find("\nZV_RT_OTHER_TOKEN=own\n"), std::string::npos) << own;
  ProcessCommand plain;
  plain.program = "env";
  const std::string inherited = "\n" + captured(plain).out;
  EXPECT_NE(inherited.find("\nZV_RT_OTHER_TOKEN=inherited\n"), std::string::npos) << inherited;
}

TEST(ChildProcessTest, StringsExecWouldCutShortAreRefusedBeforeStarting) {
  zorvane::test::TempDir dir;
  const auto marker = dir.path() / "ran";
  // The tested limit is 32 pages minus one byte; with 4096-byte pages that is 131071 bytes, so max
  // + 1 must be refused and max accepted.
  const std::size_t max = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;  // empty: the child runs
  };
  // Arguments follow -c, the script, sh and the marker, so the first extra one is reported as
  // argument 5, counting the program as 0. Only the last case runs. It comes last because the
  // marker it leaves would make any later refusal check fail.
  const std::vector<Case> cases = {
      {{std::string("a\0b", 3)}, {}, "argument 5 holds a NUL byte"},
      {{std::string(max + 1, 'x')},
       {},
       "argument 5 is " + std::to_string(max + 1) + " bytes long, more than the " +
           std::to_string(max) + " one argument may hold"},
      {{"ok"},
       {{"ZV_RT_NUL", std::string("v\0w", 3)}},
       "environment variable ZV_RT_NUL holds a NUL byte"},
      {{std::string(max, 'x')}, {}, ""},
  };
  for (const Case& c : cases) {
    // The script prints the byte count of $2, the extra argument, and touches $1, the marker. A
    // refused command must therefore leave no marker, and an accepted one proves the whole
    // argument arrived.
    ProcessCommand command = sh("printf %s \"$2\" | wc -c; touch \"$1\"", {marker.string()});
    for (const auto& a : c.extra) command.args.push_back(a);
    command.env = c.env;
    auto r = run_async([&] { return run_captured(command); });
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().report();
      // wc -c may pad its count with leading spaces, which stoul skips.
      EXPECT_EQ(std::stoul(r->out), c.extra[0].size());
      EXPECT_TRUE(std::filesystem::exists(marker));
    } else {
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_FALSE(std::filesystem::exists(marker)) << c.message << ": the child ran";
    }
  }
}

TEST(ChildProcessTest, LooksUpProgramsOnTheChildsPath) {
  zorvane::test::TempDir dir;
  const auto tool = dir.path() / "zv-rt-tool";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho tool ran \"$1\"\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ProcessCommand command;
  command.program = "zv-rt-tool";
  command.args = {"arg"};
  // The tool's directory is only on the PATH given in command.env, so the program lookup must use
  // the child's PATH, not the parent's.
  command.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(captured(command).out, "tool ran arg\n");
}

TEST(ChildProcessTest, RunsInTheGivenDirectory) {
  zorvane::test::TempDir dir;
  ProcessCommand command = sh("pwd -P");
  command.cwd = dir.path();
  // pwd -P resolves symlinks, so the temporary directory is canonicalised before comparing.
  EXPECT_EQ(captured(command).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcessTest, StartFailuresCarryTheOsMessage) {
  zorvane::test::TempDir dir;
  const auto not_executable = dir.write("data.txt", "echo hi\n");
  std::filesystem::permissions(
      not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Executable but without an interpreter line: it must not be handed to a shell.
  const auto no_interpreter = dir.write("script", "echo hi\n");
  std::filesystem::permissions(no_interpreter, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> cwd;
    std::string message;
  };
  // Each failure must come back from run_captured as an error carrying the OS text and errno,
  // including the missing working directory for an existing program.
  const std::vector<Case> cases = {
      {"zv-runtime-no-such-program", std::nullopt, "No such file or directory (os error 2)"},
      {"/nonexistent/zv-program", std::nullopt, "No such file or directory (os error 2)"},
      {not_executable.string(), std::nullopt, "Permission denied (os error 13)"},
      {no_interpreter.string(), std::nullopt, "Exec format error (os error 8)"},
      {"/bin/sh", std::filesystem::path("/nonexistent-dir"),
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ProcessCommand command;
    command.program = c.program;
    command.cwd = c.cwd;
    auto r = run_async([&] { return run_captured(command); });
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message(), c.message) << c.program;
  }
}

TEST(ChildProcessTest, CapturesFloodsOnBothStreamsWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved, so a reader that drains one
  // stream at a time would block the child forever.
  Captured r =
      captured(sh("i=0; while [ $i -lt 20 ]; do head -c 40000 /dev/zero | tr '\\0' e >&2; head -c "
                  "40000 /dev/zero | tr '\\0' o; "
                  "i=$((i+1)); done; echo end"));
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.err.size(), 800000u);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  // This is an ASSERT because substr(800000) would throw if stdout were shorter.
  ASSERT_EQ(r.out.size(), 800004u);
  EXPECT_EQ(r.out.substr(800000), "end\n");
}

TEST(ChildProcessTest, CapturedRunsHaveEmptyStandardInput) {
  // cat ends at once only if its stdin is already at end of file, so "after" shows the child was
  // not left reading an open input.
  Captured r = captured(sh("cat; echo after"));
  EXPECT_EQ(r.out, "after\n");
}

TEST(ChildProcessTest, ChildrenGetTheDefaultSigpipeAction) {
  // The agent ignores SIGPIPE; a child that ignored it too would see `yes` complain about EPIPE.
  Captured r = captured(sh("yes | head -n 1"));
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "");
}

TEST(ChildProcessTest, PipesStandardStreams) {
  auto out = run_async([]() -> asio::awaitable<std::string> {
    auto child =
        ChildProcess::spawn(co_await asio::this_coro::executor, sh("tr a-z A-Z; echo done >&2"));
    EXPECT_TRUE(child.ok());
    auto in = (*child)->take_stdin();
    auto out_pipe = (*child)->take_stdout();
    auto err_pipe = (*child)->take_stderr();
    EXPECT_TRUE(in && out_pipe && err_pipe);
    // A second take finds the pipe already handed over.
    EXPECT_FALSE((*child)->take_stdin().has_value());
    co_await asio::async_write(*in, asio::buffer(std::string("hello pipes\n")),
                               asio::use_awaitable);
    // Closing stdin gives tr end of input. Without this, tr would never exit and the reads below
    // would wait forever.
    in->close();
    std::string out, err;
    auto [ec1, n1] = co_await asio::async_read(*out_pipe, asio::dynamic_buffer(out),
                                               asio::as_tuple(asio::use_awaitable));
    co_await asio::async_read(*err_pipe, asio::dynamic_buffer(err),
                              asio::as_tuple(asio::use_awaitable));
    // A read to end of stream ends with asio::error::eof as its error code, which is how a
    // complete read is signalled here.
    EXPECT_EQ(ec1, asio::error::eof);
    EXPECT_EQ(err, "done\n");
    auto status = co_await (*child)->wait();
    EXPECT_TRUE(status.ok() && status->success());
    co_return out;
  });
  EXPECT_EQ(out, "HELLO PIPES\n");
}

TEST(ChildProcessTest, StreamsNotPipedHaveNoPipe) {
  run_async([]() -> asio::awaitable<void> {
    ProcessCommand command = sh("exit 0");
    // Null and Inherit both leave the parent with no pipe, so every take_ call below returns
    // empty.
    command.stdin_mode = Stdio::Null;
    command.stdout_mode = Stdio::Null;
    command.stderr_mode = Stdio::Inherit;
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command);
    EXPECT_TRUE(child.ok());
    EXPECT_FALSE((*child)->take_stdin());
    EXPECT_FALSE((*child)->take_stdout());
    EXPECT_FALSE((*child)->take_stderr());
    auto status = co_await (*child)->wait();
    EXPECT_TRUE(status.ok() && status->success());
  });
}

TEST(ChildProcessTest, KillEndsTheChildAndIsHarmlessAfterExit) {
  run_async([]() -> asio::awaitable<void> {
    ProcessCommand command;
    command.program = "sleep";
    command.args = {"30"};
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command);
    EXPECT_TRUE(child.ok());
    EXPECT_GT((*child)->pid(), 0);
    EXPECT_TRUE((*child)->kill().ok());
    auto status = co_await (*child)->wait();
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
    // Killing after the child was reaped still reports success, and a second wait returns the same
    // status as the first.
    EXPECT_TRUE((*child)->kill().ok());
    auto again = co_await (*child)->wait();
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(*again, *status);
  });
}

TEST(ChildProcessTest, EachChildLeadsAGroupThatCanBeSignalledWhole) {
  int grandchild = 0;
  run_async([&]() -> asio::awaitable<void> {
    auto child =
        ChildProcess::spawn(co_await asio::this_coro::executor, sh("sleep 60 & echo $!; wait"));
    EXPECT_TRUE(child.ok());
    const int pid = (*child)->pid();
    // The child's group id is its own pid and differs from the test's group, so a group signal
    // cannot reach the test runner.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    const std::string line = co_await first_line(**child);
    grandchild = std::atoi(line.c_str());
    EXPECT_EQ(::getpgid(grandchild), pid);
    EXPECT_TRUE((*child)->signal_group(SIGKILL).ok());
    auto status = co_await (*child)->wait();
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE((*child)->signal_group(SIGKILL).ok()) << "a reaped group is not signalled";
  });
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild)) << "the grandchild outlived its group's SIGKILL";
}

TEST(ChildProcessTest, AnExitedButUnreapedLeaderKeepsItsGroupSignallable) {
  int grandchild = 0;
  run_async([&]() -> asio::awaitable<void> {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor,
                                     sh("sleep 60 </dev/null >/dev/null 2>&1 & echo $!; exit 4"));
    CO_ASSERT_TRUE(child.ok());
    grandchild = std::atoi((co_await first_line(**child)).c_str());
    // exited() is awaited twice, yet wait below still reads exit status 4 after the group kill, so
    // exited() did not consume the status.
    EXPECT_TRUE((co_await (*child)->exited()).ok());
    EXPECT_TRUE((co_await (*child)->exited()).ok()) << "a second look finds it exited too";
    EXPECT_FALSE(has_ended(grandchild));
    EXPECT_TRUE((*child)->signal_group(SIGKILL).ok());
    auto status = co_await (*child)->wait();
    CO_ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->describe(), "exit status: 4") << "the leader had exited before the kill";
    EXPECT_TRUE((co_await (*child)->exited()).ok()) << "a reaped child counts as exited";
  });
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild)) << "the group's SIGKILL did not reach the grandchild";
}

TEST(ChildProcessTest, ChildrenEndWithTheProcessThatStartedThem) {
  // The helper starts `sleep 60` through ChildProcess and waits; killing the helper, which
  // cannot clean up after itself, must still end the sleep.
  int orphan = 0;
  run_async([&]() -> asio::awaitable<void> {
    ProcessCommand command;
    command.program = ZV_CHILD_HELPER;
    command.args = {"sleep", "60"};
    // Only stdin is set to Null; stdout keeps its default pipe, which first_line needs to read the
    // pid the helper prints.
    command.stdin_mode = Stdio::Null;
    auto helper = ChildProcess::spawn(co_await asio::this_coro::executor, command);
    EXPECT_TRUE(helper.ok());
    const std::string line = co_await first_line(**helper);
    orphan = std::atoi(line.c_str());
    EXPECT_FALSE(has_ended(orphan));
    EXPECT_TRUE((*helper)->kill().ok());
    auto status = co_await (*helper)->wait();
    // signal == SIGKILL confirms the helper was killed rather than exiting, so it had no chance to
    // stop the sleep itself.
    EXPECT_TRUE(status.ok() && status->signal == SIGKILL);
  });
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(ends_soon(orphan)) << "the child outlived the process that started it";
}

TEST(ChildProcessTest, ManyChildrenWaitedFromSeveralThreads) {
  // Each child is spawned and awaited by its own coroutine on a four-thread io_context;
  // run_async returns once every one of them has finished.
  constexpr int kChildren = 24;
  std::vector<int> codes(kChildren, -1);
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kChildren; ++i) {
      // Each coroutine writes only its own codes[i], so no two threads touch the same element. A
      // slot stays -1 if the spawn or the wait failed.
      spawn(ex, [&codes, i]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor,
                                         sh("exit " + std::to_string(i)));
        if (!child.ok()) co_return;
        auto status = co_await (*child)->wait();
        // code is set only for a normal exit, so a child ended by a signal would also leave -1.
        if (status.ok() && status->code) codes[i] = *status->code;
      });
    }
  });
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(codes[i], i);
}

TEST(ChildProcessTest, ChildDroppedUnwaitedIsReapedLater) {
  int pid = run_async([]() -> asio::awaitable<int> {
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, sh("exit 0"));
    EXPECT_TRUE(child.ok());
    co_return (*child)->pid();
  });
  // Later starts reap dropped children; poll until the zombie is gone.
  bool gone = false;
  // Up to 500 captured runs, checking after each one whether /proc still lists the dropped child's
  // pid; this relies on the Linux procfs.
  for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
    Captured r = captured(sh("exit 0"));
    (void)r;
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zorvane::runtime
