#pragma once
// The connection path of the HTTP client and the WebSocket. It brings Beast and OpenSSL
// along, so only runtime/net's own sources include it; other code uses endpoint.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "runtime/net/endpoint.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
/// A connected stream: plain TCP, or TLS after a verified handshake.
using ConnectedStream = std::variant<PlainStream, TlsStream>;

/// A TLS client context made on first use: the peer is verified against OpenSSL's default
/// paths (the system store, or SSL_CERT_FILE / SSL_CERT_DIR when set). It must outlive
/// every stream made with it.
class TlsClientContext {
 public:
  /// The context, or Error("TLS setup failed: <cause>") every time when making it failed.
  Result<boost::asio::ssl::context*> get();

 private:
  std::once_flag once_;
  std::optional<boost::asio::ssl::context> context_;
  std::string failure_;
};

/// "timed out" for an expired deadline or a cancelled operation, else the error's own text.
std::string describe(const boost::system::error_code& ec);

struct ConnectOptions {
  /// Resolving, connecting and the TLS handshake all end by then.
  std::chrono::steady_clock::time_point deadline;
  /// Sends small writes at once (TCP_NODELAY) instead of waiting for earlier ones' ACK.
  bool no_delay = false;
  /// The context for a TLS endpoint; unused for a plain one.
  TlsClientContext* tls = nullptr;
};

/// Resolves (a timer cancels the resolver at the deadline) and connects to `endpoint` on
/// `executor`, then for a TLS endpoint sends SNI and performs the handshake, verifying the
/// chain and the host name or IP address. The stream's expiry is left at the deadline.
/// Failures read "resolve: <cause>", "connect: <cause>", "TLS setup failed...",
/// "TLS handshake: <cause>[: <certificate verification failure>]".
boost::asio::awaitable<Result<ConnectedStream>> connect(boost::asio::any_io_executor executor,
                                                        const Endpoint& endpoint,
                                                        ConnectOptions options);

}  // namespace zorvane::runtime::net
