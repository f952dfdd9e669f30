// The relay event pipeline as a whole: an in-process provider publishes events of about 1 KB,
// the agent's relay link (its real connection cycle) seals and sends them over a real loopback
// WebSocket, with or without the session layer's numbering, and a Beast server on its own
// thread counts the frames as they arrive. Beside it: the floor (sealing
// the same events alone), publish-to-arrival latency at a steady 1000 events/s, and the
// resident memory of the real zv when connected and idle.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bin/zorvane/event_routing.hpp"
#include "bin/zorvane/relay_link/session.hpp"
#include "envelope/cipher.hpp"
#include "envelope/seal.hpp"
#include "provider/provider.hpp"
#include "runtime/broadcast.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using zorvane::Result;
using zorvane::provider::Event;
using zorvane::provider::EventReceiver;
using zorvane::provider::Json;

/// A provider whose only job is publishing events; calls succeed with an empty object.
class PublishingProvider : public zorvane::provider::ProviderClient {
 public:
  asio::awaitable<Result<Json>> call(std::string, Json) override { co_return Json::object(); }
  asio::awaitable<Result<void>> notify(std::string, Json) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> respond(std::uint64_t, Json) override { co_return Result<void>{}; }
  EventReceiver subscribe() override { return events.subscribe(); }

  zorvane::provider::EventSender events =
      zorvane::runtime::make_broadcast<Event>(zorvane::provider::kEventCapacity);
};

/// The relay's end of the socket: accepts one connection and stamps each frame's arrival. A
/// numbering peer speaks as a console of the session layer: it says hello first, counts the
/// welcome apart, and acknowledges the events every 256 frames and when it has seen them all.
class LoopbackPeer {
 public:
  LoopbackPeer(bool numbering, std::shared_ptr<const zorvane::envelope::EnvelopeCipher> cipher,
               std::string agent_epoch)
      : numbering_(numbering),
        cipher_(std::move(cipher)),
        agent_epoch_(std::move(agent_epoch)),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  /// Whether the peer can take events: connected, and welcomed when it numbers.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  /// Records the arrival time of frames [first, first + count) into `times`.
  void stamp(std::uint64_t first, std::vector<Clock::time_point>* times) {
    std::lock_guard lock(mutex_);
    stamp_first_ = first;
    times_ = times;
  }

 private:
  static constexpr std::uint64_t kAckEvery = 256;

  void send_control(beast::websocket::stream<asio::ip::tcp::socket>& ws, const Json& message) {
    zorvane::envelope::RoutingHint routing;
    routing.scope = "machine";
    routing.machine_id = "machine-bench";
    auto sealed = zorvane::envelope::encrypt_value(*cipher_, "session", routing, message);
    if (!sealed) throw std::runtime_error("cannot seal a control message");
    ws.write(asio::buffer(*sealed));
  }

  void serve() {
    try {
      auto socket = acceptor_.accept();
      beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept();
      beast::flat_buffer buffer;
      if (numbering_) {
        send_control(ws, Json{{"t", "hello"},
                              {"c", "bench-console"},
                              {"e", "0123456789abcdef"},
                              {"first", 1},
                              {"have", nullptr}});
        ws.read(buffer);  // the welcome
        buffer.consume(buffer.size());
        if (!ws.got_text()) throw std::runtime_error("no welcome");
      }
      ready_.store(true, std::memory_order_release);
      for (;;) {
        ws.read(buffer);
        const auto now = Clock::now();
        buffer.consume(buffer.size());
        const auto n = received_.load(std::memory_order_relaxed);
        {
          std::lock_guard lock(mutex_);
          if (times_ && n >= stamp_first_ && n - stamp_first_ < times_->size())
            (*times_)[n - stamp_first_] = now;
        }
        received_.store(n + 1, std::memory_order_release);
        if (numbering_ && (n + 1) % kAckEvery == 0) {
          send_control(
              ws, Json{{"t", "ack"}, {"c", "bench-console"}, {"e", agent_epoch_}, {"n", n + 1}});
        }
      }
    } catch (const std::exception&) {
      // The benchmark is over.
    }
  }

 private:
  const bool numbering_;
  const std::shared_ptr<const zorvane::envelope::EnvelopeCipher> cipher_;
  /// The agent's epoch, which the acknowledgements name.
  const std::string agent_epoch_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<std::uint64_t> received_{0};
  std::mutex mutex_;
  std::uint64_t stamp_first_ = 0;
  std::vector<Clock::time_point>* times_ = nullptr;
};

/// An event of about 1 KB in the app-server's vocabulary that the console printer passes over.
Event make_event(std::uint64_t seq) {
  Json params = {{"threadId", "thread-0001"},
                 {"turnId", "turn-0001"},
                 {"itemId", "item-" + std::to_string(seq)},
                 {"delta", std::string(900, 'x')},
                 {"seq", seq}};
  return Event::from_json(
      Json{{"kind", "notify"},
           {"payload", {{"method", "item/commandExecution/outputDelta"}, {"params", params}}}});
}

/// One agent-side connection for the whole run: two I/O threads like the agent's runtime.
struct Pipeline {
  explicit Pipeline(bool numbering)
      : peer(numbering, cipher, kAgentEpoch), work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    inputs.config.server = "http://127.0.0.1:" + std::to_string(peer.port());
    inputs.config.agent_id = "agent-bench";
    inputs.config.machine_id = "machine-bench";
    inputs.config.token = "bench-token";
    inputs.context.provider = provider;
    inputs.context.cipher = cipher;
    inputs.context.root = std::make_shared<const std::filesystem::path>("/");
    inputs.context.session = std::make_shared<zorvane::relay_link::SessionLayer>(
        cipher, inputs.config.machine_id, zorvane::relay_link::ReplayLimits{}, kAgentEpoch);
    asio::co_spawn(ioc, zorvane::relay_link::run_connection_cycle(inputs), asio::detached);
    while (provider->events.receiver_count() == 0 || !peer.ready()) std::this_thread::yield();
    for (std::uint64_t i = 0; i < kEvents; ++i) events.push_back(make_event(i));
  }

  /// Publishes events[0, count) with at most `window` in flight (below the channel's capacity,
  /// so none is lost), and returns once the peer has every frame.
  void push(std::size_t count, std::uint64_t window) {
    const auto target = peer.received() + count;
    const auto start = target - count;
    for (std::size_t i = 0; i < count; ++i) {
      while (i - (peer.received() - start) >= window) std::this_thread::yield();
      provider->events.send(events[i]);
    }
    while (peer.received() < target) std::this_thread::yield();
  }

  static constexpr std::size_t kEvents = 20000;
  static constexpr const char* kAgentEpoch = "fedcba9876543210";
  std::shared_ptr<const zorvane::envelope::EnvelopeCipher> cipher =
      std::make_shared<const zorvane::envelope::EnvelopeCipher>(
          zorvane::envelope::derive_key("bench pairing key"));
  LoopbackPeer peer;
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::shared_ptr<PublishingProvider> provider = std::make_shared<PublishingProvider>();
  zorvane::relay_link::SessionInputs inputs;
  std::vector<Event> events;
};

/// The pipeline without the session layer (a console that does not speak it) or with it (the
/// events numbered, kept and acknowledged). Each lives until exit: the connection's tasks
/// outlive main.
Pipeline& pipeline(bool numbering) {
  static Pipeline* plain = nullptr;
  static Pipeline* numbered = nullptr;
  Pipeline*& instance = numbering ? numbered : plain;
  if (!instance) instance = new Pipeline(numbering);
  return *instance;
}

void BM_PipelineThroughput(benchmark::State& state) {
  auto& p = pipeline(state.range(1) != 0);
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) p.push(count, 1024);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(p.events[0]->dump().size()));
}
BENCHMARK(BM_PipelineThroughput)
    ->ArgNames({"events", "numbered"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SealingFloor(benchmark::State& state) {
  auto& p = pipeline(false);
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& cipher = *p.inputs.context.cipher;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto routing =
          zorvane::event_routing::routing_for_event(*p.events[i], p.inputs.config.machine_id);
      auto sealed = zorvane::envelope::encrypt_value(cipher, "codex", routing, *p.events[i]);
      benchmark::DoNotOptimize(sealed);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealingFloor)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Publishes at a steady 1000 events/s and reports publish-to-arrival latency percentiles.
void BM_LatencyAt1000PerSecond(benchmark::State& state) {
  auto& p = pipeline(state.range(1) != 0);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent(count), arrived(count);
    const auto first = p.peer.received();
    p.peer.stamp(first, &arrived);
    auto next = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      sent[i] = Clock::now();
      p.provider->events.send(p.events[i]);
    }
    while (p.peer.received() < first + count) std::this_thread::yield();
    p.peer.stamp(0, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      micros.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_LatencyAt1000PerSecond)
    ->ArgNames({"events", "numbered"})
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Resident memory of the real zv -------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  const int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    child.in = in[1];
    child.out = out[0];
  }
  return child;
}

/// The next line of `fd`, waiting at most `timeout`.
std::optional<std::string> read_line(int fd, std::string& pending,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

/// A "Field:  N kB" line of a /proc file of `pid` ("status", "smaps_rollup").
long proc_kb(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

/// zv connected to the fake relay with the Codex adapter over the fake app-server, left idle.
void BM_ZvResidentMemoryIdle(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "codex");
  const auto wrapper = dir / "fake-codex";
  {
    std::ofstream(wrapper) << "#!/bin/sh\nexec node \"" ZV_SOURCE_DIR
                              "/tests/fakes/codex_app_server/fake_app_server.js\" \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::vector<std::string> env = {"PATH=" + path, "HOME=" + dir.string()};

  std::string pending;
  auto relay = spawn({"node", ZV_SOURCE_DIR "/tests/fakes/relay/server.js"}, env, true);
  const auto ready = read_line(relay.out, pending, std::chrono::seconds(20));
  if (!ready) {
    state.SkipWithError("fake relay did not start");
    return;
  }
  const auto url = nlohmann::json::parse(*ready).at("url").get<std::string>();
  auto zv = spawn({ZV_BUILD_DIR "/zv", "--server", url, "--token", "bench-token", "--no-open",
                   "--codex-bin", wrapper.string(), "--agent-id", "agent-bench", "--pairing-key",
                   "bench key", "--codex-home", (dir / "codex").string()},
                  env, false);
  bool connected = false;
  while (auto line = read_line(relay.out, pending, std::chrono::seconds(20))) {
    if (nlohmann::json::parse(*line).value("type", "") == "connected") {
      connected = true;
      break;
    }
  }
  long rss = -1, hwm = -1, anon = -1, pss = -1;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle into the idle state
    rss = proc_kb(zv.pid, "status", "VmRSS");
    hwm = proc_kb(zv.pid, "status", "VmHWM");
    anon = proc_kb(zv.pid, "status", "RssAnon");   // private memory; the rest is mapped code
    pss = proc_kb(zv.pid, "smaps_rollup", "Pss");  // shared library pages split among their users
  }
  ::kill(zv.pid, SIGTERM);
  ::waitpid(zv.pid, nullptr, 0);
  ::close(relay.in);  // the fake relay exits when its standard input ends
  ::waitpid(relay.pid, nullptr, 0);
  ::close(relay.out);
  std::filesystem::remove_all(dir);
  if (!connected) {
    state.SkipWithError("zv did not connect");
    return;
  }
  state.counters["rss_kb"] = static_cast<double>(rss);
  state.counters["peak_rss_kb"] = static_cast<double>(hwm);
  state.counters["anon_kb"] = static_cast<double>(anon);
  state.counters["pss_kb"] = static_cast<double>(pss);
}
BENCHMARK(BM_ZvResidentMemoryIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
