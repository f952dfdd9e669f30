// The agent's HTTP calls to the relay server (registration, push notifications, login polls)
// against a server whose first connection fails at one step of the exchange after another:
// closed at once, closed after reading the request, cut in the status line, in the header,
// in the body, or left silent after the header. Each failure must be reported as such,
// without the token or the query, and the next call must succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <istream>
#include <string>
#include <thread>

#include "bin/zorvane/enrol/login.hpp"
#include "bin/zorvane/enrol/register.hpp"
#include "bin/zorvane/notify.hpp"
#include "runtime/net/client.hpp"
#include "tests/support/async.hpp"

namespace zorvane::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::run_async;

/// Where the first connection stops; later connections get the whole reply.
enum class Step { CloseAtOnce, CloseAfterRequest, HalfStatusLine, HalfHeader, HalfBody, Silent };

const Step kSteps[] = {Step::CloseAtOnce, Step::CloseAfterRequest, Step::HalfStatusLine,
                       Step::HalfHeader,  Step::HalfBody,          Step::Silent};

const char* name_of(Step step) {
  switch (step) {
    case Step::CloseAtOnce:
      return "closed at once";
    case Step::CloseAfterRequest:
      return "closed after the request";
    case Step::HalfStatusLine:
      return "cut in the status line";
    case Step::HalfHeader:
      return "cut in the header";
    case Step::HalfBody:
      return "cut in the body";
    case Step::Silent:
      return "silent after the header";
  }
  return "";
}

/// A one-thread HTTP server on loopback that answers every request with `body` (JSON), except
/// that its first connection stops at `first`.
class FaultyServer {
 public:
  FaultyServer(Step first, std::string body)
      : first_(first),
        body_(std::move(body)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultyServer() {
    stopping_ = true;
    // Wakes the blocking accept so that the thread sees it should stop.
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  /// Requests read in full, over all connections.
  int requests() const { return requests_; }

 private:
  void serve() {
    for (int n = 0;; ++n) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      answer(socket, n == 0 ? first_ : std::optional<Step>());
    }
  }

  void answer(tcp::socket& socket, std::optional<Step> stop) {
    if (stop == Step::CloseAtOnce) return;
    boost::system::error_code ec;
    asio::streambuf in;
    const std::size_t head = asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head);
    std::size_t length = 0;
    if (const auto at = text.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(text.substr(at + 16));
    }
    in.consume(head);
    if (in.size() < length) asio::read(socket, in, asio::transfer_exactly(length - in.size()), ec);
    if (ec) return;
    ++requests_;

    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    const std::size_t header_end = reply.find("\r\n\r\n") + 4;
    std::size_t cut = reply.size();
    if (stop == Step::CloseAfterRequest) cut = 0;
    if (stop == Step::HalfStatusLine) cut = 7;
    if (stop == Step::HalfHeader) cut = header_end / 2;
    if (stop == Step::HalfBody || stop == Step::Silent) {
      cut = stop == Step::Silent ? header_end : header_end + body_.size() / 2;
    }
    asio::write(socket, asio::buffer(reply.data(), cut), ec);
    if (stop == Step::Silent) {
      // Holds the connection open, saying nothing, until the client gives up on it.
      char byte;
      (void)socket.read_some(asio::buffer(&byte, 1), ec);
    }
  }

  Step first_;
  std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

const std::string kToken = "tok-http-secret";

config::AgentConfig agent_config(const std::string& server) {
  config::AgentConfig config;
  config.server = server;
  config.token = kToken;
  config.agent_id = "agent-1";
  config.machine_id = "machine-1";
  config.name = "box";
  config.pairing_key = "pairing-secret";
  return config;
}

/// A failure that names the call and its URL, and neither the token nor the query.
void expect_reported(const Error& error, const std::string& call) {
  EXPECT_EQ(error.message().rfind(call + " failed: ", 0), 0u) << error.message();
  const std::string report = error.report();
  EXPECT_EQ(report.find(kToken), std::string::npos) << report;
  EXPECT_EQ(report.find("secret-code"), std::string::npos) << report;
}

// The calls with the agent's own time limit (30 s) skip the silent server; the client's own
// limit is exercised below with a short one.
bool waits_too_long(Step step) {
  return step == Step::Silent;
}

TEST(HttpFailure, RegistrationFailsAtEveryStepAndTheNextSucceeds) {
  for (Step step : kSteps) {
    if (waits_too_long(step)) continue;
    SCOPED_TRACE(name_of(step));
    FaultyServer server(step, R"({"agentId":"agent-1"})");
    const auto config = agent_config(server.url());
    auto first = run_async(register_agent(config));
    ASSERT_FALSE(first.ok());
    expect_reported(first.error(), "POST " + server.url() + "/api/agent/register");
    auto second = run_async(register_agent(config));
    EXPECT_TRUE(second.ok()) << second.error().message();
    // A failed registration is not sent again behind the caller's back.
    EXPECT_EQ(server.requests(), step == Step::CloseAtOnce ? 1 : 2);
  }
}

TEST(HttpFailure, NotificationFailsAtEveryStepAndTheSameClientSendsTheNext) {
  const event_routing::Notification notification{"turn_completed", "thread-1", "turn-1"};
  for (Step step : kSteps) {
    if (waits_too_long(step)) continue;
    SCOPED_TRACE(name_of(step));
    FaultyServer server(step, R"({"ok":true})");
    runtime::net::Client client(runtime::net::Connections::Reused);
    auto first = run_async(notify::emit_notification(client, server.url(), kToken, notification));
    ASSERT_FALSE(first.ok());
    expect_reported(first.error(), "POST " + server.url() + "/api/notifications/emit");
    auto second = run_async(notify::emit_notification(client, server.url(), kToken, notification));
    EXPECT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(server.requests(), step == Step::CloseAtOnce ? 1 : 2);
  }
}

TEST(HttpFailure, LoginPollFailsAtEveryStepAndTheNextPollSucceeds) {
  for (Step step : kSteps) {
    if (waits_too_long(step)) continue;
    SCOPED_TRACE(name_of(step));
    FaultyServer server(step, R"({"status":"approved","token":"new-token"})");
    runtime::net::Client client;
    auto first = run_async(poll_device(client, server.url(), "secret-code"));
    ASSERT_FALSE(first.ok());
    expect_reported(first.error(), "GET " + server.url() + "/api/device/poll");
    auto second = run_async(poll_device(client, server.url(), "secret-code"));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->token, "new-token");
  }
}

TEST(HttpFailure, TheClientGivesUpOnASilentServerWithinItsLimitAndGoesOn) {
  FaultyServer server(Step::Silent, R"({"ok":true})");
  runtime::net::Client client(runtime::net::Connections::Reused);
  const auto request = [&] {
    runtime::net::Request r;
    r.method = runtime::net::Method::Post;
    r.url = server.url() + "/api/notifications/emit";
    r.json({{"kind", "turn_completed"}});
    r.total_timeout = std::chrono::milliseconds(300);
    return r;
  };
  auto first = run_async(client.send(request()));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().report().find("timed out"), std::string::npos) << first.error().report();
  auto second = run_async(client.send(request()));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->status.code, 200u);
}

}  // namespace
}  // namespace zorvane::app
