// The relay's WebSocket client. A connection lives on one strand from its first step: it
// connects there, and the caller runs its reader and writer coroutines there, so Beast sees
// at most one read and one write at a time and every handler, timers' included, runs there.
// Keep-alive is Beast's own: after a quiet half of the idle limit it sends a ping, and a
// connection that stays silent for the whole limit fails the read in progress with a timeout.
#include "runtime/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <type_traits>
#include <variant>

#include "runtime/net/batching_stream.hpp"
#include "runtime/net/connect.hpp"
#include "runtime/net/proxy.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// The read buffer's capacity kept between messages.
constexpr std::size_t kKeptReadCapacity = 1 << 20;

// Frames are built into a batching layer and leave in one write per batch.
template <class Stream>
using WsOver = websocket::stream<BatchingStream<Stream>>;
/// The open connection, over whichever stream connect() gave.
using Socket = std::variant<std::monostate, WsOver<PlainStream>, WsOver<TlsStream>,
                            WsOver<ProxyTlsStream>, WsOver<TlsInTlsStream>>;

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

/// Puts the connected `stream` into `socket` and performs the opening handshake.
template <class Stream>
asio::awaitable<Result<void>> open(Socket& socket, Stream stream, const Endpoint& endpoint,
                                   const WebSocketOptions& options) {
  auto& ws = socket.emplace<WsOver<Stream>>(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  configure(ws, options);
  auto [ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, use_tuple);
  if (ec) co_return Error("WebSocket handshake: " + describe(ec));
  co_return Result<void>{};
}

template <class Ws>
asio::awaitable<Result<WebSocketFrame>> read_frame(Ws& ws, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  (void)n;
  if (ec == websocket::error::closed) co_return WebSocketFrame{WebSocketFrame::Kind::Close, {}};
  if (ec) co_return Error(describe(ec));
  WebSocketFrame frame;
  frame.kind = ws.got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
  frame.data = beast::buffers_to_string(buffer.data());
  // A buffer grown by a rare large message is let go rather than kept for the connection.
  buffer.clear();
  if (buffer.capacity() > kKeptReadCapacity) buffer.shrink_to_fit();
  co_return frame;
}

asio::awaitable<Result<WebSocketFrame>> read_frame(std::monostate&, beast::flat_buffer&) {
  co_return Error("not connected");
}

}  // namespace

class WebSocket::Impl {
 public:
  explicit Impl(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  /// Connects (through the proxy, when one is chosen) and opens the WebSocket; runs on the
  /// strand.
  asio::awaitable<Result<void>> open_on_strand(const Endpoint& endpoint, const Proxy* proxy,
                                               const WebSocketOptions& options) {
    ConnectOptions connect_options;
    connect_options.deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    // Each envelope is one small write that must leave at once, not wait for the previous ACK.
    connect_options.no_delay = true;
    connect_options.tls = &tls_context();
    connect_options.proxy = proxy;
    auto stream = co_await net::connect(strand_, endpoint, connect_options);
    if (!stream) co_return std::move(stream).error();
    auto handshake = std::visit(
        [&](auto& connected) { return open(ws_, std::move(connected), endpoint, options); },
        *stream);
    co_return co_await std::move(handshake);
  }

  asio::any_io_executor strand_;
  Socket ws_;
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
  auto proxy = choose_proxy(*endpoint, ProxySettings::from_environment());
  if (!proxy) co_return std::move(proxy).error();
  auto impl = std::make_unique<Impl>(asio::make_strand(executor));
  // Connecting runs on the strand too: the stream's deadline timer fires there.
  auto task = impl->open_on_strand(*endpoint, *proxy ? &**proxy : nullptr, options);
  auto opened = co_await asio::co_spawn(impl->strand_, std::move(task), asio::use_awaitable);
  if (!opened) co_return std::move(opened).error();
  co_return std::make_unique<WebSocket>(std::move(impl));
}

asio::awaitable<Result<WebSocketFrame>> WebSocket::read() {
  auto& impl = *impl_;
  impl.buffer_.clear();
  auto op = std::visit([&impl](auto& ws) { return read_frame(ws, impl.buffer_); }, impl.ws_);
  co_return co_await std::move(op);
}

namespace {

/// write_text_batch() as a Result; a socket not yet connected fails.
template <class Ws>
asio::awaitable<Result<void>> write_batch(Ws& ws, std::span<const std::string_view> texts) {
  const auto ec = co_await write_text_batch(ws, texts);
  if (ec) co_return Error(describe(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_batch(std::monostate&, std::span<const std::string_view>) {
  co_return Error("not connected");
}

}  // namespace

asio::awaitable<Result<void>> WebSocket::write_text(std::string_view text) {
  co_return co_await write_texts(std::span<const std::string_view>(&text, 1));
}

asio::awaitable<Result<void>> WebSocket::write_texts(std::span<const std::string_view> texts) {
  auto op = std::visit([texts](auto& ws) { return write_batch(ws, texts); }, impl_->ws_);
  co_return co_await std::move(op);
}

std::uint64_t WebSocket::bytes_sent() const {
  return std::visit(
      [](const auto& ws) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          return 0;
        } else {
          return ws.next_layer().written();
        }
      },
      impl_->ws_);
}

void WebSocket::abort() {
  std::visit(
      [](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          boost::system::error_code ignored;
          auto& socket = beast::get_lowest_layer(ws).socket();
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
        }
      },
      impl_->ws_);
}

}  // namespace zorvane::runtime::net
