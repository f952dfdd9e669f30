#pragma once
// The connection path of the HTTP client and the WebSocket. It brings Beast and OpenSSL
// along, so only runtime/net's own sources include it; other code uses endpoint.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "runtime/net/endpoint.hpp"
#include "runtime/net/proxy.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<PlainStream>;
/// TLS to an https proxy: Asio's own stream, which (unlike Beast's) TLS can run inside.
using ProxyTlsStream = boost::asio::ssl::stream<PlainStream>;
/// TLS to a target inside TLS to an https proxy.
using TlsInTlsStream = boost::beast::ssl_stream<ProxyTlsStream>;
/// A stream to a proxy: plain TCP, or TLS for an https proxy.
using ProxyStream = std::variant<PlainStream, ProxyTlsStream>;
/// A connected stream to a target: directly or through a proxy's tunnel, plain or with TLS
/// after a verified handshake.
using ConnectedStream = std::variant<PlainStream, TlsStream, ProxyTlsStream, TlsInTlsStream>;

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
  /// The context for a TLS endpoint or proxy; unused for plain ones.
  TlsClientContext* tls = nullptr;
  /// The proxy to tunnel through (see choose_proxy); nullptr connects directly.
  const Proxy* proxy = nullptr;
};

/// Resolves (a timer cancels the resolver at the deadline) and connects to `endpoint` on
/// `executor`, then for a TLS endpoint sends SNI and performs the handshake, verifying the
/// chain and the host name or IP address. The stream's expiry is left at the deadline.
/// Failures read "resolve: <cause>", "connect: <cause>", "TLS setup failed...",
/// "TLS handshake: <cause>[: <certificate verification failure>]".
/// With `options.proxy` the TCP connection goes to the proxy (with TLS to it for an https
/// proxy; see connect_to_proxy), a CONNECT request opens a tunnel to the endpoint, and TLS to
/// the endpoint runs end to end inside it. A refused tunnel is
/// "proxy connect failed: <proxy>: <status>", a 407 proxy_authentication_failed(); there is
/// never a direct connection instead. All of it ends by the deadline. Every handler of the
/// stream must run on one strand: give a strand as `executor` and run the caller there.
boost::asio::awaitable<Result<ConnectedStream>> connect(boost::asio::any_io_executor executor,
                                                        const Endpoint& endpoint,
                                                        ConnectOptions options);

/// Connects to `proxy` itself (TCP, then TLS for an https proxy, verified for the proxy's
/// host), for requests sent to it in absolute form. Failures read
/// "proxy connect failed: <proxy>: <cause>" with connect()'s causes.
boost::asio::awaitable<Result<ProxyStream>> connect_to_proxy(boost::asio::any_io_executor executor,
                                                             const Proxy& proxy,
                                                             const ConnectOptions& options);

/// Error("proxy authentication failed: <proxy>: 407 Proxy Authentication Required").
Error proxy_authentication_failed(const Proxy& proxy);

}  // namespace zorvane::runtime::net
