#include "runtime/net/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "runtime/net/server_websocket.hpp"
#include "runtime/net/websocket.hpp"
#include "tests/support/async.hpp"

namespace zorvane::runtime::net {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;

/// Echoes what the handler saw as JSON; "/throw" throws; "/ws" accepts WebSocket upgrades
/// with a session that answers each text message with its upper-case form.
asio::awaitable<ServerReply> echo(ServerRequest request) {
  if (request.path == "/throw") throw std::runtime_error("handler failure");
  if (request.path == "/ws") {
    if (!request.websocket) co_return ServerReply{ServerResponse::json(426, "{}"), {}};
    ServerReply reply;
    reply.session = [](std::unique_ptr<ServerWebSocket> ws) -> asio::awaitable<void> {
      for (;;) {
        auto frame = co_await ws->read();
        if (!frame || frame->kind != WebSocketFrame::Kind::Text) co_return;
        std::string upper = frame->data;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!co_await ws->write_text(upper)) co_return;
      }
    };
    co_return reply;
  }
  json query = json::array();
  for (const auto& [k, v] : request.query) query.push_back(json::array({k, v}));
  json seen = {{"method", request.method},
               {"path", request.path},
               {"query", query},
               {"body", request.body},
               {"remote", request.remote_address},
               {"custom", request.header("x-CUSTOM").value_or("")}};
  auto response = ServerResponse::json(201, seen.dump());
  response.headers.push_back({"X-Reply", "yes"});
  co_return ServerReply{std::move(response), {}};
}

ServerOptions small_limits() {
  ServerOptions options;
  options.max_body_bytes = 1024;
  options.max_header_bytes = 2048;
  options.max_message_bytes = 4096;
  return options;
}

/// Runs `body` with a server of `echo` on a loopback port.
template <class Body>
auto with_server(Body body) {
  return test::run_async(
      [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto server = Server::start(executor, small_limits(), echo);
        if (!server) throw std::runtime_error(server.error().report());
        co_await body((*server)->port());
        (*server)->stop();
      },
      {.threads = 2});  // a body may talk to the server through blocking sockets
}

/// Sends `raw` bytes on a fresh connection and returns everything the server wrote back
/// before closing.
std::string exchange(std::uint16_t port, const std::string& raw) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, raw.data(), raw.size());
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(HttpServer, HandsTheDecodedRequestToTheHandlerAndSendsItsReply) {
  with_server([](std::uint16_t port) -> asio::awaitable<void> {
    Client client;
    Request request;
    request.method = Method::Post;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/a%20b/c";
    request.query = {{"q", "x y&z"}, {"n", "1"}};
    request.headers.push_back({"X-Custom", "value"});
    request.body = "payload";
    auto reply = co_await client.send(std::move(request));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().report());
    if (!reply) co_return;
    EXPECT_EQ(reply->status.code, 201u);
    EXPECT_EQ(reply->header("x-reply"), "yes");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(json::parse(reply->body),
              (json{{"method", "POST"},
                    {"path", "/a b/c"},
                    {"query", json::array({json::array({"q", "x y&z"}), json::array({"n", "1"})})},
                    {"body", "payload"},
                    {"remote", "127.0.0.1"},
                    {"custom", "value"}}));
  });
}

TEST(HttpServer, RefusesWhatItCannotServeWithAJsonError) {
  with_server([](std::uint16_t port) -> asio::awaitable<void> {
    const std::string big_body(2000, 'b');
    const std::string big_header(3000, 'h');
    const std::pair<std::string, std::string> cases[] = {
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + big_body, "413"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\n\r\n", "431"},
        {"NOT HTTP AT ALL\r\n\r\n", "400"},
        {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "500"},
    };
    for (const auto& [raw, status] : cases) {
      const std::string reply = exchange(port, raw);
      EXPECT_EQ(reply.rfind("HTTP/1.1 " + status, 0), 0u) << reply;
      EXPECT_THAT(reply, HasSubstr("{\"error\":"));
    }
    // A client that asks first gets "100 Continue", then the reply.
    const std::string reply = exchange(
        port, "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201", 0), 0u) << reply;
    co_return;
  });
}

TEST(HttpServer, AcceptedWebSocketsRunTheHandlersSession) {
  with_server([](std::uint16_t port) -> asio::awaitable<void> {
    const std::string base = "ws://127.0.0.1:" + std::to_string(port);
    const auto executor = co_await asio::this_coro::executor;
    auto ws = co_await WebSocket::connect(executor, base + "/ws", {});
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().report());
    if (!ws) co_return;
    EXPECT_TRUE(co_await (*ws)->write_text("hello"));
    auto frame = co_await (*ws)->read();
    EXPECT_TRUE(frame && frame->data == "HELLO");

    // A message over the limit ends the connection.
    EXPECT_TRUE(co_await (*ws)->write_text(std::string(5000, 'x')));
    auto after = co_await (*ws)->read();
    EXPECT_TRUE(!after || after->kind == WebSocketFrame::Kind::Close);

    // A handshake the handler does not accept gets its reply.
    auto refused = co_await WebSocket::connect(executor, base + "/other", {});
    EXPECT_FALSE(refused);
  });
}

}  // namespace
}  // namespace zorvane::runtime::net
