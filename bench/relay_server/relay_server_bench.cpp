// Envelope forwarding through the real zv-relay on loopback, measured from outside the relay:
//
//   1. throughput: one agent sends sealed envelopes (a streamed-delta event, about 470 bytes)
//      as fast as N consoles take them (the sender stays within a window of the slowest
//      console, so no console is ever dropped); frames per second, and the relay's CPU time
//      per frame and per delivery, for N = 1 and N = 100;
//   2. latency: the agent sends 1 000 frames per second, each stamped with its send time, and
//      one console records when each arrives; p50, p99 and the maximum of send-to-arrival
//      (loopback into the relay and out again: an upper bound of the latency the relay adds);
//   3. memory: 1 000 agents connect and stay idle; the relay's resident and proportional
//      memory before and after, per connection.
//
// Clients are Beast WebSockets in this process; the relay is a separate process with its own
// data directory. Usage: relay_server_bench [frames for N=1] (default 200000).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "envelope/cipher.hpp"
#include "envelope/seal.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

/// The relay as a child process on a free port, with a data directory of its own.
class Relay {
 public:
  Relay() {
    dir_ =
        std::filesystem::temp_directory_path() / ("zv-relay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string data = (dir_ / "data").string();
    const std::string log = (dir_ / "relay.log").string();
    // Every client is this process on one address, of one user: the caps for one address and
    // one user are raised above the 1 000 idle agents and 100 consoles.
    std::vector<std::string> args = {ZV_RELAY_BINARY,
                                     "--listen",
                                     listen,
                                     "--data-dir",
                                     data,
                                     "--max-connections-per-address",
                                     "2000",
                                     "--max-connections-per-user",
                                     "2000",
                                     "--max-agents-per-user",
                                     "2000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start zv-relay");
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200; ++i) {
      try {
        asio::io_context io;
        tcp::socket probe(io);
        probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
        token_ = run_admin("token new");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("zv-relay did not start");
  }
  ~Relay() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  unsigned short port() const { return static_cast<unsigned short>(port_); }
  const std::string& token() const { return token_; }

  /// User plus system CPU time of the relay so far, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  /// A line of /proc/<pid>/smaps_rollup or status ("Rss:", "Pss:", ...) in kB.
  long memory_kb(const std::string& file, const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
  }

 private:
  static int free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }
  std::string run_admin(const std::string& command) {
    const std::string line =
        std::string(ZV_RELAY_BINARY) + " " + command + " --data-dir " + (dir_ / "data").string();
    FILE* out = ::popen(line.c_str(), "r");
    char buf[256] = {};
    const bool ok = std::fgets(buf, sizeof buf, out) != nullptr;
    ::pclose(out);
    if (!ok) throw std::runtime_error("admin command failed");
    std::string text(buf);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

std::unique_ptr<Ws> open_socket(asio::io_context& io, const Relay& relay, const std::string& target,
                                const std::string& bearer = {}) {
  auto ws = std::make_unique<Ws>(io);
  beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), relay.port()});
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
  ws->secure_prng(false);
  if (!bearer.empty()) {
    ws->set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + bearer);
    }));
  }
  ws->handshake("127.0.0.1:" + std::to_string(relay.port()), target);
  return ws;
}

std::unique_ptr<Ws> open_agent(asio::io_context& io, const Relay& relay, const std::string& id) {
  return open_socket(io, relay,
                     "/api/relay?role=agent&agentId=" + id + "&name=bench&token=" + relay.token());
}

std::unique_ptr<Ws> open_console(asio::io_context& io, const Relay& relay,
                                 const std::string& agent) {
  auto ws = open_socket(io, relay, "/api/relay?role=console&agentId=" + agent, relay.token());
  beast::flat_buffer hello;
  ws->read(hello);  // the greeting
  return ws;
}

/// A sealed "item/agentMessage/delta" event of a session, as the agent sends it.
std::string sample_envelope(const std::string& session) {
  static const zorvane::envelope::EnvelopeCipher cipher(
      zorvane::envelope::derive_key("bench pairing key"));
  const nlohmann::json event = {
      {"kind", "notify"},
      {"payload",
       {{"method", "item/agentMessage/delta"},
        {"params",
         {{"threadId", "th-0123456789"},
          {"turnId", "turn-1767225600000-1"},
          {"itemId", "item-42"},
          {"delta",
           "The relay forwards this envelope without opening it; about one line of text. "}}}}}};
  return *zorvane::envelope::encrypt_value(cipher, "codex", {"session", session, std::nullopt},
                                           event);
}

/// Whether a received text is one of the relay's own messages rather than an envelope.
bool is_relay_message(const beast::flat_buffer& buffer) {
  const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  return text.rfind("{\"type\"", 0) == 0;
}

/// Reads frames on every console until each has `total`; counts per console.
class Consoles {
 public:
  Consoles(const Relay& relay, const std::string& agent, int n)
      : counts_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) sockets_.push_back(open_console(io_, relay, agent));
    buffers_.resize(sockets_.size());
  }
  void start(long total) {
    total_ = total;
    for (std::size_t i = 0; i < sockets_.size(); ++i) read_next(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  void join() { thread_.join(); }
  /// Frames received by the console that has received the fewest.
  long slowest() const {
    long least = total_;
    for (const auto& c : counts_) least = std::min(least, c.load(std::memory_order_relaxed));
    return least;
  }

 private:
  void read_next(std::size_t i) {
    sockets_[i]->async_read(buffers_[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Relay messages (other agents coming and going) are not envelopes: not counted.
      const bool envelope = !is_relay_message(buffers_[i]);
      buffers_[i].clear();
      if (!envelope || counts_[i].fetch_add(1, std::memory_order_relaxed) + 1 < total_)
        read_next(i);
    });
  }
  asio::io_context io_;
  std::vector<std::unique_ptr<Ws>> sockets_;
  std::vector<beast::flat_buffer> buffers_;
  std::vector<std::atomic<long>> counts_;
  long total_ = 0;
  std::thread thread_;
};

void throughput(const Relay& relay, int consoles, long frames) {
  asio::io_context io;
  const std::string agent_id = "bench-agent-" + std::to_string(consoles);
  auto agent = open_agent(io, relay, agent_id);
  Consoles readers(relay, agent_id, consoles);
  const std::string frame = sample_envelope("th-0123456789");
  agent->text(true);

  // Frames in flight, held by the relay for each console: a few MiB per console at most.
  const long window = std::max(1000L, 20000L / consoles);
  readers.start(frames);
  const double cpu_before = relay.cpu_seconds();
  const auto start = Clock::now();
  for (long sent = 0; sent < frames; ++sent) {
    while (sent - readers.slowest() >= window) std::this_thread::yield();
    agent->write(asio::buffer(frame));
  }
  readers.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = relay.cpu_seconds() - cpu_before;
  const double deliveries = static_cast<double>(frames) * consoles;
  std::printf(
      "N=%-3d  %8ld frames of %zu B  %9.0f frames/s  %10.0f deliveries/s  relay CPU %6.2f us/frame "
      " %5.2f us/delivery\n",
      consoles, frames, frame.size(), static_cast<double>(frames) / seconds, deliveries / seconds,
      cpu * 1e6 / static_cast<double>(frames), cpu * 1e6 / deliveries);
}

void latency(const Relay& relay) {
  asio::io_context io;
  auto agent = open_agent(io, relay, "bench-latency");
  auto console = open_console(io, relay, "bench-latency");
  agent->text(true);
  constexpr int kFrames = 5000;
  std::vector<double> micros;
  micros.reserve(kFrames);
  std::thread reader([&] {
    beast::flat_buffer buffer;
    for (int i = 0; i < kFrames;) {
      console->read(buffer);
      if (is_relay_message(buffer)) {
        buffer.clear();
        continue;
      }
      ++i;
      const auto arrived = Clock::now().time_since_epoch().count();
      const auto doc = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      const long long sent = std::stoll(doc.at("routing").at("sessionId").get<std::string>());
      micros.push_back(static_cast<double>(arrived - sent) / 1000.0);
      buffer.clear();
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    // The send time travels in the clear session id; the relay forwards the bytes unchanged.
    const std::string frame =
        sample_envelope(std::to_string(Clock::now().time_since_epoch().count()));
    agent->write(asio::buffer(frame));
  }
  reader.join();
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  std::printf(
      "latency at 1000 frames/s (%d frames, agent -> relay -> console): p50 %.0f us  p99 %.0f us  "
      "max %.0f us\n",
      kFrames, at(0.5), at(0.99), micros.back());
}

void idle_memory(const Relay& relay) {
  constexpr int kAgents = 1000;
  asio::io_context io;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_before = relay.memory_kb("status", "VmRSS:");
  const long pss_before = relay.memory_kb("smaps_rollup", "Pss:");
  std::vector<std::unique_ptr<Ws>> agents;
  for (int i = 0; i < kAgents; ++i)
    agents.push_back(open_agent(io, relay, "idle-" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = relay.memory_kb("status", "VmRSS:");
  const long pss_after = relay.memory_kb("smaps_rollup", "Pss:");
  std::printf(
      "%d idle agents: relay RSS %ld -> %ld kB (%.1f kB per connection), PSS %ld -> %ld kB (%.1f "
      "kB per connection)\n",
      kAgents, rss_before, rss_after, static_cast<double>(rss_after - rss_before) / kAgents,
      pss_before, pss_after, static_cast<double>(pss_after - pss_before) / kAgents);
}

}  // namespace

int main(int argc, char** argv) {
  // 1 000 connections on each side need more descriptors than the usual soft limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const long frames = argc > 1 ? std::atol(argv[1]) : 200000;
  try {
    std::printf("zv-relay forwarding on loopback (%u hardware threads)\n",
                std::thread::hardware_concurrency());
    {
      // A fresh relay: memory freed after heavy traffic stays with the allocator.
      Relay relay;
      idle_memory(relay);
    }
    Relay relay;
    throughput(relay, 1, frames);
    throughput(relay, 100, std::max(1L, frames / 20));
    latency(relay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_server_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
