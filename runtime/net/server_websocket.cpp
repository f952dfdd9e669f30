// The server's WebSocket connections. The stream lives on the strand of the HTTP connection it
// was upgraded from. Messages over the size limit fail the read and Beast closes the connection
// with 1009.
//
// Keep-alive is a watchdog of our own rather than Beast's idle timeout, which re-arms a timer
// at every read and write (a system call per message when that timer is the earliest). Reads,
// pings and pongs stamp the time the peer was last heard; every quarter of the idle limit the
// watchdog pings a peer silent for half the limit and closes one silent for all of it. The same
// watchdog closes a connection whose unsent bytes have not moved for the write limit: a peer
// that stops reading would otherwise keep its writer, and all it holds, waiting for ever.
//
// Messages are read a piece at a time, so that the bytes of a message still arriving are known:
// they count against a budget shared by every connection, and a piece that would pass it ends
// its connection. A message that arrives whole costs one read, as before.
//
// write_texts builds a backlog's frames into the batching layer below the WebSocket and sends
// them together, so a burst costs one system call rather than one per message.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <span>
#include <variant>

#include "runtime/net/batching_stream.hpp"
#include "runtime/net/detail/server_streams.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<BatchingStream<detail::PlainStream>>;
using TlsWs = websocket::stream<BatchingStream<detail::TlsStream>>;

using Clock = std::chrono::steady_clock;

template <class Ws>
void configure(Ws& ws, const detail::WebSocketLimits& limits) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(30);
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  ws.read_message_max(limits.max_message_bytes);
  ws.auto_fragment(false);
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  if (ec == websocket::error::message_too_big) return "message too big";
  return ec.message();
}

}  // namespace

class ServerWebSocket::Impl {
 public:
  template <class Ws>
  explicit Impl(std::in_place_type_t<Ws> type, auto&& stream, const detail::WebSocketLimits& limits,
                std::shared_ptr<void> lease)
      : lease_(std::move(lease)),
        ws_(type, std::forward<decltype(stream)>(stream)),
        watchdog_(std::visit([](auto& ws) { return ws.get_executor(); }, ws_)),
        idle_(limits.idle_timeout),
        write_limit_(limits.write_timeout),
        partial_(limits.partial) {}

  ~Impl() { release_partial(); }

  /// Calls `f` with the stream, whichever kind it is.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), ws_);
  }

  void heard() {
    last_heard_ = Clock::now();
    pinged_ = false;
  }

  void abort() {
    visit([](auto& ws) {
      boost::system::error_code ignored;
      auto& socket = beast::get_lowest_layer(ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  /// Counts the bytes of the message being read, `held` so far; false when the budget has no
  /// room for them.
  bool hold_partial(std::size_t held) {
    if (held <= partial_held_) return true;
    if (!partial_->take(held - partial_held_)) return false;
    partial_held_ = held;
    return true;
  }
  void release_partial() {
    if (partial_held_ != 0) partial_->give_back(std::exchange(partial_held_, 0));
  }

  /// The watchdog's look at the sending side: true when bytes wait to be sent and none has
  /// been taken by the connection for the write limit.
  bool write_stuck(Clock::time_point now) {
    const auto [unsent, written] = visit([](auto& ws) {
      const auto& batching = ws.next_layer();
      return std::pair(batching.unsent(), batching.written());
    });
    if (unsent == 0 || written != last_written_) {
      last_written_ = written;
      last_progress_ = now;
      return false;
    }
    return now - last_progress_ >= write_limit_;
  }

  /// Released last, once the socket is closed.
  std::shared_ptr<void> lease_;
  std::variant<PlainWs, TlsWs> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer watchdog_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds write_limit_;
  Clock::time_point last_heard_ = Clock::now();
  bool pinged_ = false;
  Clock::time_point last_progress_ = Clock::now();
  std::uint64_t last_written_ = 0;
  bool write_stalled_ = false;
  const std::shared_ptr<detail::PartialBudget> partial_;
  std::size_t partial_held_ = 0;
};

namespace {

/// Pings a silent peer and closes the connection of one that stays silent; ends when the
/// connection's owner cancels the timer.
asio::awaitable<void> watch(std::shared_ptr<ServerWebSocket::Impl> impl) {
  const auto period = std::min(impl->idle_, impl->write_limit_) / 4;
  for (;;) {
    impl->watchdog_.expires_after(period);
    auto [ec] = co_await impl->watchdog_.async_wait(use_tuple);
    if (ec) co_return;
    const auto now = Clock::now();
    if (impl->write_stuck(now)) {
      impl->write_stalled_ = true;
      impl->abort();
      co_return;
    }
    const auto silent = now - impl->last_heard_;
    if (silent >= impl->idle_) {
      impl->abort();
      co_return;
    }
    if (silent >= impl->idle_ / 2 && !impl->pinged_) {
      impl->pinged_ = true;
      // Not awaited: a ping stuck behind a write to a peer that no longer reads must not keep
      // the watchdog from closing the connection.
      impl->visit(
          [&impl](auto& ws) { ws.async_ping({}, [keep = impl](boost::system::error_code) {}); });
    }
  }
}

}  // namespace

ServerWebSocket::ServerWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerWebSocket::~ServerWebSocket() {
  impl_->watchdog_.cancel();
  impl_->abort();
}

asio::any_io_executor ServerWebSocket::executor() const {
  return impl_->visit([](auto& ws) { return asio::any_io_executor(ws.get_executor()); });
}

namespace {

/// Reads the next message into the buffer piece by piece, holding each unfinished piece
/// against the shared budget; whether it is text.
template <class Ws>
asio::awaitable<std::pair<boost::system::error_code, bool>> read_message(
    Ws& ws, ServerWebSocket::Impl& impl) {
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(impl.buffer_, 0, use_tuple);
    if (ec || ws.is_message_done()) {
      impl.release_partial();
      co_return std::pair(ec, ws.got_text());
    }
    if (!impl.hold_partial(impl.buffer_.size())) {
      impl.release_partial();
      impl.abort();
      co_return std::pair(make_error_code(asio::error::no_buffer_space), false);
    }
  }
}

}  // namespace

asio::awaitable<Result<WebSocketFrame>> ServerWebSocket::read() {
  auto& impl = *impl_;
  impl.buffer_.clear();
  boost::system::error_code ec;
  bool text = false;
  if (auto* plain = std::get_if<PlainWs>(&impl.ws_)) {
    std::tie(ec, text) = co_await read_message(*plain, impl);
  } else {
    std::tie(ec, text) = co_await read_message(std::get<TlsWs>(impl.ws_), impl);
  }
  if (ec == websocket::error::closed) co_return WebSocketFrame{WebSocketFrame::Kind::Close, {}};
  if (ec == asio::error::no_buffer_space) co_return Error("too many unfinished messages");
  if (ec) co_return Error(describe(ec));
  impl.heard();
  WebSocketFrame frame;
  frame.kind = text ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
  frame.data = beast::buffers_to_string(impl.buffer_.data());
  // A large message leaves a large buffer behind; idle connections should stay small.
  if (impl.buffer_.capacity() > 64 * 1024) impl.buffer_ = beast::flat_buffer();
  co_return frame;
}

asio::awaitable<Result<void>> ServerWebSocket::write_text(std::string_view text) {
  co_return co_await write_texts(std::span<const std::string_view>(&text, 1));
}

asio::awaitable<Result<void>> ServerWebSocket::write_texts(
    std::span<const std::string_view> texts) {
  boost::system::error_code ec;
  if (auto* plain = std::get_if<PlainWs>(&impl_->ws_)) {
    ec = co_await write_text_batch(*plain, texts);
  } else {
    ec = co_await write_text_batch(std::get<TlsWs>(impl_->ws_), texts);
  }
  if (ec) co_return Error(describe(ec));
  co_return Result<void>{};
}

asio::awaitable<void> ServerWebSocket::close(std::uint16_t code) {
  const websocket::close_reason reason(code);
  if (auto* plain = std::get_if<PlainWs>(&impl_->ws_)) {
    auto [ec] = co_await plain->async_close(reason, use_tuple);
    (void)ec;
  } else {
    auto [ec] = co_await std::get<TlsWs>(impl_->ws_).async_close(reason, use_tuple);
    (void)ec;
  }
}

void ServerWebSocket::abort() {
  impl_->abort();
}

bool ServerWebSocket::write_stalled() const {
  return impl_->write_stalled_;
}

namespace detail {

namespace {

template <class Ws, class Stream>
asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_as(Stream stream,
                                                                    const HttpRequest& request,
                                                                    WebSocketLimits limits,
                                                                    std::shared_ptr<void> lease) {
  auto impl = std::make_shared<ServerWebSocket::Impl>(
      std::in_place_type<Ws>, BatchingStream<Stream>(std::move(stream)), limits, std::move(lease));
  auto& ws = std::get<Ws>(impl->ws_);
  configure(ws, limits);
  // The callback lives in the stream, which the Impl owns: a plain pointer cannot dangle.
  ws.control_callback(
      [raw = impl.get()](websocket::frame_type, beast::string_view) { raw->heard(); });
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) co_return Error("WebSocket handshake: " + describe(ec));
  impl->heard();
  asio::co_spawn(ws.get_executor(), watch(impl), [](std::exception_ptr) {});
  co_return std::make_unique<ServerWebSocket>(std::move(impl));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_websocket(
    PlainStream stream, const HttpRequest& request, WebSocketLimits limits,
    std::shared_ptr<void> lease) {
  return accept_as<PlainWs>(std::move(stream), request, limits, std::move(lease));
}

asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_websocket(
    TlsStream stream, const HttpRequest& request, WebSocketLimits limits,
    std::shared_ptr<void> lease) {
  return accept_as<TlsWs>(std::move(stream), request, limits, std::move(lease));
}

}  // namespace detail

}  // namespace zorvane::runtime::net
