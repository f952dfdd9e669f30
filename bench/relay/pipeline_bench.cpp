// The event pipeline of the real zv measured from outside, as a relay sees it. This program is
// the relay: it serves zv's registration and WebSocket on loopback, and asks zv's Codex adapter
// (the fake app-server) to write batches of agent-message delta lines of about 1 KB at once.
// zv reads them from the pipe, seals each into an envelope and sends it here. Reported:
//   events/s       forwarded events over the whole run, first request to last frame
//   cpu_us/event   user + system CPU of the zv process per forwarded event (/proc/<pid>/stat)
//   ctx/event      context switches of all zv threads per event
//   floor_us/event in this process, on one thread: parse each line (into a value in a stack
//                  buffer, the fastest parse there is here), seal it (AES-256-GCM) and base64
//                  it, the least work an event needs
//   relay_us/frame CPU of this relay's thread per frame it took: it shares the machine's cores
//                  with zv and the app-server, so it is kept cheap (large reads, frames stored
//                  in memory written beforehand, the waiting thread woken only at the end)
//   p50_ms, p99_ms latency at 1 000 events/s: the app-server writes one delta per millisecond,
//                  stamped with the monotonic clock as it is written; the time it arrives here
//                  minus that stamp (pipe, zv, WebSocket on loopback)
// Afterwards every frame is opened and the sequence numbers are checked: none lost, none
// reordered. With `numbered` set the relay also speaks as a console of the session layer: it
// says hello before the measured work, so zv numbers and keeps every message, and acknowledges
// what arrived after each batch; the check then also asks for consecutive message numbers.
// Usage: pipeline_bench [batches=100] [batch_size=1000] [runs=1] [numbered=0]

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "envelope/base64.hpp"
#include "envelope/cipher.hpp"
#include "envelope/seal.hpp"
#include "runtime/json.hpp"
#include "runtime/json_value.hpp"

extern char** environ;

// The relay reads zv's frames through a buffer of its own, so that one read takes whatever the
// socket holds rather than a few kilobytes; closing the WebSocket closes the socket beneath.
namespace boost::asio {
inline void teardown(beast::role_type role, buffered_read_stream<ip::tcp::socket>& stream,
                     beast::error_code& ec) {
  beast::websocket::teardown(role, stream.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, buffered_read_stream<ip::tcp::socket>& stream,
                    Handler&& handler) {
  beast::websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
}  // namespace boost::asio

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using RelayStream = asio::buffered_read_stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using zorvane::runtime::Json;

constexpr const char* kPairingKey = "pipeline bench pairing key";
const std::string kDelta(900, 'x');

/// The relay: answers any plain HTTP request with 200 "{}" and keeps one WebSocket, whose
/// frames it stores for the check at the end.
class Relay {
 public:
  Relay() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    io_.stop();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  /// CPU time of the relay's thread, in seconds.
  double cpu_seconds() {
    clockid_t clock{};
    timespec now{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &now) != 0) {
      return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  /// Waits until zv's WebSocket is open.
  bool wait_connected(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ws_ != nullptr; });
  }

  /// Sends one text frame to zv.
  void send(const std::string& text) {
    std::lock_guard write_lock(write_mutex_);
    ws_->text(true);
    ws_->write(asio::buffer(text));
  }

  /// Makes room for `frames` frames of `bytes` in all before they come: the memory is written
  /// once here, so that storing them costs the relay no allocation and no page fault while the
  /// pipeline is measured.
  void reserve(std::size_t frames, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (store_.size() - used_ < bytes) store_.resize(used_ + bytes, '\0');
    spans_.reserve(spans_.size() + frames);
    arrivals_.reserve(arrivals_.size() + frames);
  }

  /// Waits until `count` frames have arrived in all.
  bool wait_frames(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    wanted_ = count;
    const bool arrived = changed_.wait_for(lock, limit, [&] { return spans_.size() >= count; });
    wanted_ = 0;
    return arrived;
  }

  std::size_t frame_count() {
    std::lock_guard lock(mutex_);
    return spans_.size();
  }

  std::vector<std::string> take_frames() {
    std::vector<std::string> frames;
    for (auto& [frame, arrived] : take_timed_frames()) frames.push_back(std::move(frame));
    return frames;
  }

  /// The frames so far, each with the steady-clock time it arrived, in nanoseconds.
  std::vector<std::pair<std::string, std::int64_t>> take_timed_frames() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::int64_t>> timed;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      timed.emplace_back(store_.substr(spans_[i].first, spans_[i].second), arrivals_[i]);
    }
    spans_.clear();
    arrivals_.clear();
    used_ = 0;
    return timed;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      // As a relay does: its small frames (a console's acknowledgements) leave at once.
      socket.set_option(tcp::no_delay(true), ec);
      if (!websocket::is_upgrade(request)) {
        http::response<http::string_body> reply{http::status::ok, 11};
        reply.set(http::field::content_type, "application/json");
        reply.body() = "{}";
        reply.prepare_payload();
        http::write(socket, reply, ec);
        continue;
      }
      auto ws = std::make_unique<websocket::stream<RelayStream>>(io_, std::size_t{1} << 20);
      ws->next_layer().next_layer() = std::move(socket);
      ws->accept(request, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mutex_);
        ws_ = ws.get();
      }
      changed_.notify_all();
      read_frames(*ws);
      std::lock_guard lock(mutex_);
      ws_ = nullptr;
      return;
    }
  }

  void read_frames(websocket::stream<RelayStream>& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      const std::int64_t arrived =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        const std::size_t size = buffer.size();
        if (store_.size() - used_ < size) store_.resize(std::max(2 * store_.size(), used_ + size));
        asio::buffer_copy(asio::buffer(store_.data() + used_, size), buffer.data());
        spans_.emplace_back(used_, size);
        used_ += size;
        arrivals_.push_back(arrived);
        // Only the frame a waiter waits for wakes it: a wake-up per frame would cost the relay
        // a system call and take a core from the pipeline being measured.
        wake = wanted_ != 0 && spans_.size() >= wanted_;
      }
      buffer.consume(buffer.size());
      if (wake) changed_.notify_all();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  websocket::stream<RelayStream>* ws_ = nullptr;  // guarded by mutex_
  // Guarded by mutex_: the frames' bytes one after the other in store_ (used_ of them so
  // far), where each begins and how long it is, and when it arrived.
  std::string store_;
  std::size_t used_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<std::int64_t> arrivals_;
  std::size_t wanted_ = 0;  // the frame count a waiter waits for, 0 while nobody waits
};

/// CPU time (user + system, all threads, dead ones included) of `pid` in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Context switches of all live threads of `pid`.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

/// The resident set of `pid` in MiB, from its status file.
double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

/// CPU time of the calling thread in seconds, to the nanosecond (getrusage counts in ticks,
/// too coarse for the floor's few milliseconds).
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double load_average() {
  double load[1] = {0};
  ::getloadavg(load, 1);
  return load[0];
}

Json delta_template() {
  return Json{{"threadId", "thr_bench"},
              {"turnId", "turn-1765600000000-1"},
              {"itemId", "msg_bench"},
              {"delta", kDelta}};
}

/// The least work per event, on this thread: parse the line, seal, base64.
double floor_us_per_event(const zorvane::envelope::EnvelopeCipher& cipher, std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    Json params = delta_template();
    params["seq"] = i;
    lines.push_back(Json{{"method", "item/agentMessage/delta"}, {"params", params}}.dump());
  }
  const std::string header = R"({"v":1,"event":"codex","routing":{"scope":"session"}})";
  std::string sealed, text;
  const double start = thread_cpu_seconds();
  for (const std::string& line : lines) {
    // The fastest parse there is here: into a value allocated from a buffer on the stack.
    alignas(std::max_align_t) unsigned char room[8192];
    boost::json::monotonic_resource arena(room, sizeof room);
    auto parsed = zorvane::runtime::parse_json_value(line, &arena);
    if (!parsed.ok()) std::abort();
    sealed.clear();
    text.clear();
    if (!cipher.seal(line, header, sealed).ok()) std::abort();
    zorvane::envelope::append_base64(sealed, text);
  }
  return (thread_cpu_seconds() - start) * 1e6 / static_cast<double>(count);
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  return pid;
}

struct RunResult {
  double events_per_second = 0;
  double cpu_us_per_event = 0;
  double switches_per_event = 0;
  double relay_us_per_frame = 0;  ///< CPU of the relay's thread per frame it took
  double idle_rss_mib = 0;        ///< connected, before any event
  double p50_ms = 0;              ///< at 1 000 events/s
  double p99_ms = 0;
  bool intact = false;
};

/// The console's control message `message`, sealed.
std::string control(const zorvane::envelope::EnvelopeCipher& cipher, const Json& message) {
  const zorvane::envelope::RoutingHint routing{"machine", std::nullopt, "agent-bench"};
  return *zorvane::envelope::encrypt_value(cipher, "session", routing, message);
}

constexpr const char* kConsole = "bench-console";

RunResult run_once(int batches, int batch_size, bool numbered) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-pipeline-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "codex");
  const auto wrapper = dir / "fake-codex";
  std::ofstream(wrapper) << "#!/bin/sh\nexec node \"" ZV_SOURCE_DIR
                            "/tests/fakes/codex_app_server/fake_app_server.js\" \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  Relay relay;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string server = "http://127.0.0.1:" + std::to_string(relay.port());
  // ZV_BENCH_WRAP puts a command before zv's, e.g. "valgrind --tool=callgrind" to count
  // instructions, which unlike CPU time do not depend on the machine's load.
  std::vector<std::string> command;
  if (const char* wrap = std::getenv("ZV_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string word; words >> word;) command.push_back(word);
  }
  for (const std::string& arg :
       {std::string(ZV_BUILD_DIR "/zv"), std::string("--server"), server, std::string("--token"),
        std::string("bench-token"), std::string("--no-open"), std::string("--codex-bin"),
        wrapper.string(), std::string("--codex-home"), (dir / "codex").string(),
        std::string("--agent-id"), std::string("agent-bench"), std::string("--pairing-key"),
        std::string(kPairingKey)}) {
    command.push_back(arg);
  }
  const pid_t zv = spawn(command, {"PATH=" + path, "HOME=" + dir.string()});
  RunResult result;
  if (!relay.wait_connected(std::chrono::seconds(30))) {
    std::fprintf(stderr, "zv did not connect\n");
  } else {
    // Idle: connected, the app-server started, nothing asked yet.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    result.idle_rss_mib = resident_mib(zv);
    // ZV_BENCH_SMAPS names a file that gets zv's memory map at this moment, to see what the
    // idle memory is made of.
    if (const char* smaps = std::getenv("ZV_BENCH_SMAPS")) {
      std::ifstream from("/proc/" + std::to_string(zv) + "/smaps");
      std::ofstream(smaps) << from.rdbuf();
    }

    const zorvane::envelope::EnvelopeCipher cipher(zorvane::envelope::derive_key(kPairingKey));
    const zorvane::envelope::RoutingHint routing{"machine", std::nullopt, "agent-bench"};
    // The session layer: hello, and the agent's epoch from its welcome.
    std::string epoch;
    std::uint64_t numbered_so_far = 0;
    if (numbered) {
      relay.send(control(cipher, Json{{"t", "hello"},
                                      {"c", kConsole},
                                      {"e", "0123456789abcdef"},
                                      {"first", 1},
                                      {"have", nullptr}}));
      relay.wait_frames(relay.frame_count() + 1, std::chrono::seconds(10));
      for (const std::string& frame : relay.take_frames()) {
        auto envelope = zorvane::envelope::parse_envelope(frame);
        if (!envelope || envelope->event != "session") continue;
        if (auto value = zorvane::envelope::decrypt_value(cipher, *envelope)) {
          epoch = value->value("e", "");
        }
      }
      if (epoch.empty()) std::fprintf(stderr, "no welcome\n");
    }
    auto acknowledge = [&](std::uint64_t n) {
      if (numbered) {
        relay.send(control(cipher, Json{{"t", "ack"}, {"c", kConsole}, {"e", epoch}, {"n", n}}));
      }
    };
    auto request = [&](std::uint64_t id, const char* method = "fake/flood") {
      Json message{{"id", id},
                   {"method", method},
                   {"params",
                    {{"count", batch_size},
                     {"intervalMs", 1},
                     {"method", "item/agentMessage/delta"},
                     {"template", delta_template()}}}};
      return *zorvane::envelope::encrypt_value(cipher, "rpc", routing, message);
    };
    // One warm-up batch, not counted.
    std::size_t expected = relay.frame_count() + static_cast<std::size_t>(batch_size) + 1;
    relay.send(request(1));
    relay.wait_frames(expected, std::chrono::seconds(60));
    (void)relay.take_frames();
    expected = 0;
    numbered_so_far += static_cast<std::uint64_t>(batch_size) + 1;
    acknowledge(numbered_so_far);

    // Room for the frames of the measured batches and of the paced one, 2 KB each at most.
    const auto room = static_cast<std::size_t>(batches + 1) * (batch_size + 1);
    relay.reserve(room, room * 2048);
    const double cpu_before = process_cpu_seconds(zv);
    const double relay_cpu_before = relay.cpu_seconds();
    const long switches_before = context_switches(zv);
    const auto start = Clock::now();
    for (int b = 0; b < batches; ++b) {
      expected += static_cast<std::size_t>(batch_size) + 1;  // the events and the reply
      relay.send(request(static_cast<std::uint64_t>(b) + 2));
      if (!relay.wait_frames(expected, std::chrono::seconds(60))) break;
      numbered_so_far += static_cast<std::uint64_t>(batch_size) + 1;
      acknowledge(numbered_so_far);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds(zv) - cpu_before;
    const double relay_cpu = relay.cpu_seconds() - relay_cpu_before;
    const long switches = context_switches(zv) - switches_before;

    const double events = static_cast<double>(batches) * batch_size;
    result.events_per_second = events / seconds;
    result.cpu_us_per_event = cpu * 1e6 / events;
    result.switches_per_event = static_cast<double>(switches) / events;
    result.relay_us_per_frame = relay_cpu * 1e6 / (events + batches);

    // Every event once, in order, and every batch's reply (replies may overtake events).
    const std::vector<std::string> frames = relay.take_frames();
    std::int64_t next_seq = 0;
    std::size_t events_seen = 0, replies = 0;
    bool ordered = true;
    // Numbered messages continue from the warm-up's.
    std::uint64_t next_number = static_cast<std::uint64_t>(batch_size) + 2;
    for (const std::string& frame : frames) {
      auto envelope = zorvane::envelope::parse_envelope(frame);
      if (!envelope) continue;
      auto value = zorvane::envelope::decrypt_value(cipher, *envelope);
      if (!value || envelope->event == "session") continue;
      if (numbered) {
        const auto n = value->contains("zs") ? (*value)["zs"].value("n", std::uint64_t{0}) : 0;
        ordered = ordered && n == next_number++;
      }
      if (envelope->event == "rpc") {
        ++replies;
        continue;
      }
      const Json& params = (*value)["payload"]["params"];
      if (!params.is_object() || !params.contains("seq")) continue;
      ordered = ordered && params["seq"].get<std::int64_t>() == next_seq;
      next_seq = (next_seq + 1) % batch_size;
      ++events_seen;
    }
    result.intact = ordered && events_seen == static_cast<std::size_t>(events) &&
                    replies == static_cast<std::size_t>(batches);

    // Latency: one batch paced at one event per millisecond.
    relay.send(request(static_cast<std::uint64_t>(batches) + 2, "fake/pace"));
    relay.wait_frames(static_cast<std::size_t>(batch_size) + 1, std::chrono::seconds(60));
    std::vector<double> latencies_ms;
    for (const auto& [frame, arrived] : relay.take_timed_frames()) {
      auto envelope = zorvane::envelope::parse_envelope(frame);
      if (!envelope) continue;
      auto value = zorvane::envelope::decrypt_value(cipher, *envelope);
      if (!value || envelope->event == "rpc") continue;
      const Json& params = (*value)["payload"]["params"];
      if (!params.is_object() || !params.contains("sentNs")) continue;
      const std::int64_t sent = std::stoll(params["sentNs"].get<std::string>());
      latencies_ms.push_back(static_cast<double>(arrived - sent) / 1e6);
    }
    result.intact = result.intact && latencies_ms.size() == static_cast<std::size_t>(batch_size);
    if (!latencies_ms.empty()) {
      std::sort(latencies_ms.begin(), latencies_ms.end());
      result.p50_ms = latencies_ms[latencies_ms.size() / 2];
      result.p99_ms = latencies_ms[latencies_ms.size() * 99 / 100];
    }
  }
  ::kill(zv, SIGTERM);
  ::waitpid(zv, nullptr, 0);
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 100;
  const int batch_size = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  const bool numbered = argc > 4 && std::atoi(argv[4]) != 0;
  std::printf("session layer: %s\n", numbered ? "numbered, kept and acknowledged" : "off");
  const zorvane::envelope::EnvelopeCipher cipher(zorvane::envelope::derive_key(kPairingKey));
  std::printf("%-5s %12s %14s %11s %16s %16s %13s %8s %8s %7s %6s\n", "run", "events/s",
              "cpu_us/event", "ctx/event", "floor_us/event", "relay_us/frame", "idle_rss_MiB",
              "p50_ms", "p99_ms", "intact", "load");
  bool all_intact = true;
  for (int r = 1; r <= runs; ++r) {
    const RunResult result = run_once(batches, batch_size, numbered);
    const double floor = floor_us_per_event(cipher, static_cast<std::size_t>(batch_size) * 10);
    std::printf("%-5d %12.0f %14.2f %11.3f %16.2f %16.2f %13.2f %8.3f %8.3f %7s %6.2f\n", r,
                result.events_per_second, result.cpu_us_per_event, result.switches_per_event, floor,
                result.relay_us_per_frame, result.idle_rss_mib, result.p50_ms, result.p99_ms,
                result.intact ? "yes" : "NO", load_average());
    all_intact = all_intact && result.intact;
  }
  return all_intact ? 0 : 1;
}
