#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/net/client.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {

class ServerWebSocket;

struct ServerOptions {
  /// Address to listen on (a name is resolved; the first address wins) and port (0 picks one).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  /// PEM certificate chain and private key; with both set the server speaks only TLS.
  std::optional<std::filesystem::path> tls_cert, tls_key;
  /// Limits of one request: header and body bytes (larger ones get 431 and 413).
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  /// Time allowed for the TLS handshake and for each request, from its first byte (or the end
  /// of the previous reply) to its last.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  /// Largest WebSocket message accepted; a larger one closes the connection with 1009.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  /// A WebSocket silent this long is closed; it is pinged after half of it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};

  // Limits against clients that hold resources without using them.
  /// Time to the first byte of each request, and to the end of the TLS handshake: a client
  /// that connects and stays silent is let go after it.
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(5)};
  /// Connections open at once, in total and from one address (an IPv6 /64 counts as one
  /// address); a connection beyond either is closed as soon as it is accepted.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 64;
  /// Called, on any thread, with the address of each connection closed for a cap.
  std::function<void(std::string_view address)> on_refused;
  /// A WebSocket whose sending makes no progress for this long is closed.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  /// Bytes of incoming WebSocket messages not yet complete, across all connections: a read
  /// that would hold more closes its connection.
  std::size_t max_partial_bytes = 64 * 1024 * 1024;
};

/// One request as read from a client; the body is complete.
struct ServerRequest {
  std::string method;
  /// The request target as received (path and query, still encoded).
  std::string target;
  /// The percent-decoded path.
  std::string path;
  /// The query's parameters, decoded as application/x-www-form-urlencoded, in order.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<Header> headers;
  std::string body;
  /// The client's IP address as text.
  std::string remote_address;
  bool tls = false;
  /// A WebSocket opening handshake: the reply may accept it with a session.
  bool websocket = false;

  /// The first header of that name (compared without regard to letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  /// The first query parameter of that name.
  std::optional<std::string_view> query_value(std::string_view name) const;
};

struct ServerResponse {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  /// When set, the body sent instead of `body`: one copy shared by every reply that sends it.
  std::shared_ptr<const std::string> shared_body;

  /// A reply with `body` as "application/json".
  static ServerResponse json(unsigned status, std::string body);
};

/// A WebSocket connection accepted by the server, handed to the session that owns it. The
/// awaitable it returns runs as a task of its own and must not refer to the function object.
using WebSocketSession =
    std::function<boost::asio::awaitable<void>(std::unique_ptr<ServerWebSocket>)>;

/// The handler's answer: `response`, or for a WebSocket handshake a `session` that accepts it
/// (`response` is then unused). A session for a plain request is ignored.
struct ServerReply {
  ServerResponse response;
  WebSocketSession session;
};

/// Called once per request on the connection's strand; may run concurrently for requests of
/// different connections. What it throws is answered with 500.
using RequestHandler = std::function<boost::asio::awaitable<ServerReply>(ServerRequest)>;

/// An HTTP/1.1 server with WebSocket upgrades, over TCP or TLS. Each connection runs on its
/// own strand (or single-threaded executor): requests of one connection are handled one after the
/// other (keep-alive), and an accepted WebSocket session continues on the same strand. Malformed
/// requests are answered by the server itself with a 4xx status and the body {"error": "<text>"},
/// then the connection is closed.
class Server {
 public:
  /// Binds, listens and starts accepting on `executor`; each connection gets a strand of it.
  /// Fails when the address cannot be bound or the certificate or key cannot be loaded.
  static Result<std::unique_ptr<Server>> start(boost::asio::any_io_executor executor,
                                               ServerOptions options, RequestHandler handler);
  /// The same over several executors, each of which must run on one thread only (an
  /// io_context run by one thread): connections are spread over them in turn and need no
  /// strand, which spares every operation the cost of one.
  static Result<std::unique_ptr<Server>> start(std::vector<boost::asio::any_io_executor> executors,
                                               ServerOptions options, RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port actually bound.
  std::uint16_t port() const;
  bool tls() const;
  /// Stops accepting new connections; open connections go on until they end.
  void stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::runtime::net
