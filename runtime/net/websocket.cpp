// The relay's WebSocket client. A connection lives on one strand: the caller runs its reader
// and writer coroutines there, so Beast sees at most one read and one write at a time, both
// started from the same strand. Keep-alive is Beast's own: after a quiet half of the idle
// limit it sends a ping, and a connection that stays silent for the whole limit fails the
// read in progress with a timeout.
#include "runtime/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <variant>

#include "runtime/net/batching_stream.hpp"
#include "runtime/net/connect.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Frames are built into a batching layer and leave in one write per batch.
using PlainWs = websocket::stream<BatchingStream<PlainStream>>;
using TlsWs = websocket::stream<BatchingStream<TlsStream>>;

/// The process-wide TLS client context of WebSocket connections.
TlsClientContext& tls_context() {
  static TlsClientContext context;
  return context;
}

template <class Ws>
void configure(Ws& ws, const WebSocketOptions& options) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options.connect_timeout;
  timeout.idle_timeout = 2 * options.keepalive_interval;
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  ws.read_message_max(64 * 1024 * 1024);
}

/// Performs the opening handshake on `ws`, whose stream is connected.
template <class Ws>
asio::awaitable<Result<void>> open(Ws& ws, const Endpoint& endpoint,
                                   const WebSocketOptions& options) {
  beast::get_lowest_layer(ws).expires_never();
  configure(ws, options);
  auto [ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, use_tuple);
  if (ec) co_return Error("WebSocket handshake: " + describe(ec));
  co_return Result<void>{};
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
  auto endpoint = parse_endpoint(url, kWebSocketRules);
  if (!endpoint) co_return std::move(endpoint).error();
  auto impl = std::make_unique<Impl>(asio::make_strand(executor));
  ConnectOptions connect_options;
  connect_options.deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  // Each envelope is one small write that must leave at once, not wait for the previous ACK.
  connect_options.no_delay = true;
  connect_options.tls = &tls_context();
  auto stream = co_await net::connect(impl->strand_, *endpoint, connect_options);
  if (!stream) co_return std::move(stream).error();

  Result<void> opened;
  if (auto* plain = std::get_if<PlainStream>(&*stream)) {
    auto& ws = impl->ws_.emplace<PlainWs>(std::move(*plain));
    opened = co_await open(ws, *endpoint, options);
  } else {
    auto& ws = impl->ws_.emplace<TlsWs>(std::move(std::get<TlsStream>(*stream)));
    opened = co_await open(ws, *endpoint, options);
  }
  if (!opened) co_return std::move(opened).error();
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
  co_return co_await write_texts(std::span<const std::string_view>(&text, 1));
}

asio::awaitable<Result<void>> WebSocket::write_texts(std::span<const std::string_view> texts) {
  boost::system::error_code ec;
  if (auto* plain = std::get_if<PlainWs>(&impl_->ws_)) {
    ec = co_await write_text_batch(*plain, texts);
  } else if (auto* tls = std::get_if<TlsWs>(&impl_->ws_)) {
    ec = co_await write_text_batch(*tls, texts);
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
