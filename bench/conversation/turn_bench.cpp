// What the adapters that run one process per turn (Claude Code, Gemini CLI) add to a turn.
//
// Overhead: the time from "turn/start" to the turn's first "<provider>/stream" event, minus
// the CLI's own start-up measured alone in the same run (posix_spawn and a blocking read of
// its first output line), runs of the two interleaved so that both see the same load. The
// CLI is a shell script that prints one line, so that the adapter's share is not lost in the
// noise of a large program's start; with the real CLIs installed in tests/peers (and
// TURN_BENCH_REAL=1) they are measured the same way against the mock model servers.
//
// Stress: 20 turns on 20 threads at once, each a script printing 200 lines in ten bursts
// 20 ms apart; every line must arrive as one event and every turn must end once (a receiver
// that falls more than the channel's 2048 events behind loses events, which are counted).
//
// Usage: turn_bench [runs]   (default 100 runs of the small script)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "provider/claude/claude.hpp"
#include "provider/gemini/gemini.hpp"
#include "runtime/child_process.hpp"
#include "runtime/lines.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using zorvane::provider::EventReceiver;
using zorvane::provider::Json;
using zorvane::provider::ProviderClient;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The runtime: one io_context served by two threads, like the agent's.
struct Runtime {
  Runtime() : work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(ioc, std::move(op), asio::use_future).get();
  }
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

/// Starts `argv` alone and returns the time until its first output line; waits for its end.
double direct_first_line(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("posix_spawnp " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  double first = -1;
  char c;
  while (::read(fds[0], &c, 1) == 1) {
    if (c == '\n' && first < 0) first = ms_since(start);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return first;
}

/// One turn through the adapter: the time until its first stream event, after it ends.
asio::awaitable<double> adapter_first_stream(ProviderClient& client, EventReceiver& events,
                                             std::string provider, std::string thread) {
  const Json params = {{"threadId", thread},
                       {"input", Json::array({{{"type", "text"}, {"text", "hello"}}})}};
  const auto start = Clock::now();
  auto started = co_await client.call("turn/start", params);
  if (!started.ok()) throw std::runtime_error(started.error().message());
  double first = -1;
  for (;;) {
    auto received = co_await events.recv();
    if (received.closed) throw std::runtime_error("events closed");
    if (!received.value) continue;
    const Json& payload = (**received.value)["payload"];
    const std::string method = payload.value("method", "");
    if (method == provider + "/stream" && first < 0) first = ms_since(start);
    if (method == "turn/completed") break;
  }
  co_return first;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

/// True when none of the stress threads has a running turn any more.
asio::awaitable<bool> all_idle(ProviderClient& client, int turns) {
  for (int i = 0; i < turns; ++i) {
    const Json params = {{"threadId", "stress-" + std::to_string(i)}};
    if ((co_await client.call("turn/interrupt", params)).ok()) co_return false;
  }
  co_return true;
}

using Factory = std::function<std::shared_ptr<ProviderClient>(Runtime&)>;

/// Interleaved runs of the CLI alone and through the adapter; prints both and the difference.
void overhead(Runtime& rt, const std::string& label, const std::string& provider,
              const Factory& make, const std::vector<std::string>& direct_argv, int runs) {
  const std::shared_ptr<ProviderClient> client = make(rt);
  EventReceiver events = client->subscribe();
  std::vector<double> alone, through;
  for (int i = 0; i < runs; ++i) {
    alone.push_back(direct_first_line(direct_argv));
    through.push_back(
        rt.run(adapter_first_stream(*client, events, provider, "t" + std::to_string(i))));
  }
  const double a = percentile(alone, 0.5), t = percentile(through, 0.5);
  std::printf(
      "%-22s runs %3d  alone median %8.2f ms p90 %8.2f | adapter median %8.2f ms p90 "
      "%8.2f | overhead median %6.2f ms\n",
      label.c_str(), runs, a, percentile(alone, 0.9), t, percentile(through, 0.9), t - a);
  std::fflush(stdout);
}

/// 20 turns on 20 threads at once, each printing `lines` lines when that is known.
void stress(Runtime& rt, const std::string& label, const std::string& provider, const Factory& make,
            std::optional<int> lines) {
  constexpr int kTurns = 20;
  const std::shared_ptr<ProviderClient> client = make(rt);
  EventReceiver events = client->subscribe();
  const auto start = Clock::now();
  long lost = 0;
  const auto [streamed, completed, slowest] =
      rt.run([&]() -> asio::awaitable<std::tuple<long, int, double>> {
        for (int i = 0; i < kTurns; ++i) {
          const Json params = {{"threadId", "stress-" + std::to_string(i)},
                               {"input", Json::array({{{"type", "text"}, {"text", "go"}}})}};
          auto started = co_await client->call("turn/start", params);
          if (!started.ok()) throw std::runtime_error(started.error().message());
        }
        long stream_events = 0;
        int ends = 0;
        double last = 0;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (ends < kTurns) {
          // A receiver that fell behind may have lost "turn/completed" events too: when no
          // event comes for a while, the turn table says whether every turn has ended.
          timer.expires_after(std::chrono::milliseconds(500));
          auto next = co_await (events.recv() || timer.async_wait(asio::use_awaitable));
          if (next.index() == 1) {
            if (lost > 0 && co_await all_idle(*client, kTurns)) break;
            continue;
          }
          auto received = std::get<0>(std::move(next));
          lost += static_cast<long>(received.lagged);
          if (!received.value) continue;
          const std::string method = (**received.value)["payload"].value("method", "");
          if (method == provider + "/stream") ++stream_events;
          if (method == "turn/completed") {
            ++ends;
            last = ms_since(start);
          }
        }
        co_return std::tuple<long, int, double>{stream_events, ends, last};
      }());
  const long expected = lines ? static_cast<long>(kTurns) * *lines : streamed;
  std::printf(
      "%-22s %d turns at once: all ended after %8.1f ms, %ld lines streamed (%.0f "
      "events/s), %ld lost by a receiver that fell behind%s\n",
      label.c_str(), kTurns, slowest, streamed, static_cast<double>(streamed) / (slowest / 1000.0),
      lost, streamed == expected && completed == kTurns ? "" : "  INCOMPLETE");
  std::fflush(stdout);
}

/// The adapter that `creation` makes.
asio::awaitable<std::shared_ptr<ProviderClient>> made(
    asio::awaitable<zorvane::Result<std::shared_ptr<ProviderClient>>> creation) {
  co_return *(co_await std::move(creation));
}

Factory claude_factory(std::string bin) {
  return [bin](Runtime& rt) {
    zorvane::provider::claude::ClaudeSettings settings;
    settings.bin = bin;
    return rt.run(made(zorvane::provider::claude::create_client(rt.ioc.get_executor(), settings)));
  };
}

Factory gemini_factory(std::string bin, std::optional<std::string> model = std::nullopt) {
  return [bin, model](Runtime& rt) {
    zorvane::provider::gemini::GeminiSettings settings;
    settings.bin = bin;
    settings.model = model;
    return rt.run(made(zorvane::provider::gemini::create_client(rt.ioc.get_executor(), settings)));
  };
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

/// A mock model server of tests/fakes; its port once it listens. Ends with the bench.
int start_mock(Runtime& rt, const std::string& script,
               std::vector<std::unique_ptr<zorvane::runtime::ChildProcess>>& keep) {
  zorvane::runtime::ProcessCommand server;
  server.program = "node";
  server.args = {ZV_SOURCE_DIR "/tests/fakes/model_server/" + script};
  server.stderr_mode = zorvane::runtime::Stdio::Null;
  auto child = zorvane::runtime::ChildProcess::spawn(rt.ioc.get_executor(), server);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  auto out = (*child)->take_stdout();
  const std::string first = rt.run([&]() -> asio::awaitable<std::string> {
    zorvane::runtime::LineReader reader(std::move(*out));
    auto line = co_await reader.next_line();
    co_return line.ok() && line->has_value() ? **line : "";
  }());
  keep.push_back(std::move(*child));
  return zorvane::runtime::parse_json(first)->value("port", 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  Runtime rt;
  const fs::path dir = fs::temp_directory_path() / ("turn-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string one = write_script(dir, "one_line", "echo '{\"type\":\"init\"}'");
  const std::string many =
      write_script(dir, "many_lines",
                   "i=0; while [ $i -lt 10 ]; do seq -f '{\"n\":%g}' 1 20; sleep 0.02; "
                   "i=$((i+1)); done");

  overhead(rt, "claude, small script", "claude", claude_factory(one), {one}, runs);
  overhead(rt, "gemini, small script", "gemini", gemini_factory(one), {one}, runs);
  stress(rt, "claude, small script", "claude", claude_factory(many), 200);
  stress(rt, "gemini, small script", "gemini", gemini_factory(many), 200);

  const char* real = std::getenv("TURN_BENCH_REAL");
  if (real != nullptr && std::string(real) == "1") {
    std::vector<std::unique_ptr<zorvane::runtime::ChildProcess>> servers;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".gemini");
    std::ofstream(home / ".gemini" / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
        << R"("privacy":{"usageStatisticsEnabled":false}})";
    const int anthropic = start_mock(rt, "anthropic_server.js", servers);
    const int google = start_mock(rt, "gemini_server.js", servers);
    const std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(anthropic)},
        {"ANTHROPIC_API_KEY", "sk-bench-dummy"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"CLAUDE_CODE_MAX_RETRIES", "0"},
        {"GEMINI_API_KEY", "bench-dummy"},
        {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:" + std::to_string(google)},
        {"GEMINI_CLI_TRUST_WORKSPACE", "true"}};
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    fs::current_path(home);
    const std::string claude = ZV_SOURCE_DIR "/tests/peers/node_modules/.bin/claude";
    const std::string gemini = ZV_SOURCE_DIR "/tests/peers/node_modules/.bin/gemini";
    // Alone, each run is a fresh session of its own, as the adapter's first turn is.
    std::vector<std::string> claude_alone = {
        claude, "--print", "--output-format", "stream-json", "--verbose", "--", "hello"};
    overhead(rt, "claude, real CLI", "claude", claude_factory(claude), claude_alone, 5);
    overhead(
        rt, "gemini, real CLI", "gemini", gemini_factory(gemini, "gemini-2.5-flash"),
        {gemini, "--prompt=hello", "--output-format", "stream-json", "--model", "gemini-2.5-flash"},
        3);
    stress(rt, "claude, real CLI", "claude", claude_factory(claude), std::nullopt);
  }
  fs::remove_all(dir);
  return 0;
}
