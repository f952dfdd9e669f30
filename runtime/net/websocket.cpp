// The relay's WebSocket client. A connection lives on one strand: the caller runs its reader
// and writer coroutines there, so Beast sees at most one read and one write at a time, both
// started from the same strand. Keep-alive is Beast's own: after a quiet half of the idle
// limit it sends a ping, and a connection that stays silent for the whole limit fails the
// read in progress with a timeout.
#include "runtime/net/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <optional>
#include <variant>

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

/// The process-wide TLS client context: peer verification against the default paths
/// (the system store, or SSL_CERT_FILE / SSL_CERT_DIR when set).
Result<asio::ssl::context*> tls_context() {
  static std::once_flag once;
  static std::optional<asio::ssl::context> context;
  static std::string failure;
  std::call_once(once, [] {
    try {
      context.emplace(asio::ssl::context::tls_client);
      context->set_default_verify_paths();
      context->set_verify_mode(asio::ssl::verify_peer);
    } catch (const std::exception& e) {
      context.reset();
      failure = std::string("TLS setup failed: ") + e.what();
    }
  });
  if (!context) return Error(failure);
  return &*context;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
  return ec.message();
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets, for resolving and certificate checks
  std::string port;
  std::string host_header;
  std::string target;  // path and query
};

Result<Target> parse_target(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Error("invalid URL: " + url.error().message());
  Target t;
  if (url->scheme() == "wss") {
    t.tls = true;
  } else if (url->scheme() != "ws") {
    return Error("unsupported URL scheme \"" + std::string(url->scheme()) + "\"");
  }
  if (url->encoded_host().empty()) return Error("invalid URL: no host");
  t.host = url->host_address();
  t.port = url->has_port() ? std::string(url->port()) : (t.tls ? "443" : "80");
  t.host_header = url->encoded_host_and_port();
  t.target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) t.target += "?" + std::string(url->encoded_query());
  return t;
}

template <class Ws>
void configure(Ws& ws, const WebSocketOptions& options) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options.connect_timeout;
  timeout.idle_timeout = 2 * options.keepalive_interval;
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  ws.read_message_max(64 * 1024 * 1024);
}

}  // namespace

class WebSocket::Impl {
 public:
  explicit Impl(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  asio::any_io_executor strand_;
  std::variant<std::monostate, PlainWs, TlsWs> ws_;
  beast::flat_buffer buffer_;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::any_io_executor WebSocket::executor() const {
  return impl_->strand_;
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::connect(
    asio::any_io_executor executor, std::string url, WebSocketOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();
  auto impl = std::make_unique<Impl>(asio::make_strand(executor));
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;

  auto resolver = std::make_shared<tcp::resolver>(impl->strand_);
  auto resolve_timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer guard(impl->strand_);
  guard.expires_at(deadline);
  guard.async_wait([resolver, resolve_timed_out](boost::system::error_code ec) {
    if (ec) return;
    resolve_timed_out->store(true);
    resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(target->host, target->port, use_tuple);
  guard.cancel();
  if (rec) co_return Error(resolve_timed_out->load() ? std::string("timed out") : rec.message());

  beast::tcp_stream tcp_stream(impl->strand_);
  tcp_stream.expires_at(deadline);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return Error(describe(cec));
  // Each envelope is one small write that must leave at once, not wait for the previous ACK.
  boost::system::error_code nodelay_ec;
  tcp_stream.socket().set_option(tcp::no_delay(true), nodelay_ec);

  if (target->tls) {
    auto context = tls_context();
    if (!context) co_return std::move(context).error();
    impl->ws_.emplace<TlsWs>(std::move(tcp_stream), **context);
    auto& ws = std::get<TlsWs>(impl->ws_);
    SSL* ssl = ws.next_layer().native_handle();
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(target->host, addr_ec);
    if (addr_ec) {
      if (!SSL_set_tlsext_host_name(ssl, target->host.c_str()) ||
          !SSL_set1_host(ssl, target->host.c_str())) {
        co_return Error("TLS setup failed for host " + target->host);
      }
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str())) {
      co_return Error("TLS setup failed for address " + target->host);
    }
    auto [hec] =
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) {
      std::string cause = "TLS handshake: " + describe(hec);
      if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
        cause += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      co_return Error(cause);
    }
    beast::get_lowest_layer(ws).expires_never();
    configure(ws, options);
    auto [wec] = co_await ws.async_handshake(target->host_header, target->target, use_tuple);
    if (wec) co_return Error("WebSocket handshake: " + describe(wec));
  } else {
    impl->ws_.emplace<PlainWs>(std::move(tcp_stream));
    auto& ws = std::get<PlainWs>(impl->ws_);
    beast::get_lowest_layer(ws).expires_never();
    configure(ws, options);
    auto [wec] = co_await ws.async_handshake(target->host_header, target->target, use_tuple);
    if (wec) co_return Error("WebSocket handshake: " + describe(wec));
  }
  co_return std::make_unique<WebSocket>(std::move(impl));
}

asio::awaitable<Result<WebSocketFrame>> WebSocket::read() {
  auto& impl = *impl_;
  impl.buffer_.clear();
  boost::system::error_code ec;
  bool text = false;
  if (auto* plain = std::get_if<PlainWs>(&impl.ws_)) {
    std::tie(ec, std::ignore) = co_await plain->async_read(impl.buffer_, use_tuple);
    text = plain->got_text();
  } else if (auto* tls = std::get_if<TlsWs>(&impl.ws_)) {
    std::tie(ec, std::ignore) = co_await tls->async_read(impl.buffer_, use_tuple);
    text = tls->got_text();
  } else {
    co_return Error("not connected");
  }
  if (ec == websocket::error::closed) co_return WebSocketFrame{WebSocketFrame::Kind::Close, {}};
  if (ec) co_return Error(describe(ec));
  WebSocketFrame frame;
  frame.kind = text ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
  frame.data = beast::buffers_to_string(impl.buffer_.data());
  co_return frame;
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string_view text) {
  boost::system::error_code ec;
  if (auto* plain = std::get_if<PlainWs>(&impl_->ws_)) {
    plain->text(true);
    std::tie(ec, std::ignore) = co_await plain->async_write(asio::buffer(text), use_tuple);
  } else if (auto* tls = std::get_if<TlsWs>(&impl_->ws_)) {
    tls->text(true);
    std::tie(ec, std::ignore) = co_await tls->async_write(asio::buffer(text), use_tuple);
  } else {
    co_return Error("not connected");
  }
  if (ec) co_return Error(describe(ec));
  co_return Result<void>{};
}

void WebSocket::abort() {
  boost::system::error_code ignored;
  if (auto* plain = std::get_if<PlainWs>(&impl_->ws_)) {
    beast::get_lowest_layer(*plain).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*plain).socket().close(ignored);
  } else if (auto* tls = std::get_if<TlsWs>(&impl_->ws_)) {
    beast::get_lowest_layer(*tls).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*tls).socket().close(ignored);
  }
}

}  // namespace zorvane::runtime::net
