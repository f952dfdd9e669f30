#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::runtime::net {

struct WebSocketOptions {
  /// Limit for resolving, connecting, the TLS handshake and the opening handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  /// After this long without any frame from the peer a ping is sent; when nothing has come
  /// back after twice this long the connection ends with "timed out".
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(15)};
};

/// One frame received from the peer. Pings and pongs are answered and absorbed below this.
struct WebSocketFrame {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;
};

/// A client WebSocket over TCP (ws) or TLS (wss). TLS verifies the server's chain against
/// the system trust store (read once per process) and its host name, as the HTTP client
/// does. The proxy variables are followed (see choose_proxy) with a CONNECT tunnel, TLS end
/// to end inside it; a proxy that cannot be reached is never bypassed. One read and one
/// write may be in progress at the same time; every operation must be started from
/// executor() (a strand), which the caller's coroutines should run on.
class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();

  /// Connects and performs the opening handshake with no headers beyond the required ones.
  /// `executor` becomes the connection's strand. Failure messages never show the URL's query.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect(
      boost::asio::any_io_executor executor, std::string url, WebSocketOptions options);

  /// The strand every operation of this connection runs on.
  boost::asio::any_io_executor executor() const;
  /// The next text or binary message, or Close when the peer closed the connection.
  boost::asio::awaitable<Result<WebSocketFrame>> read();
  /// Sends one text message.
  boost::asio::awaitable<Result<void>> write_text(std::string_view text);
  /// Sends several text messages, in order, with as few writes to the connection as the
  /// transport allows; completes once all of them have been written.
  boost::asio::awaitable<Result<void>> write_texts(std::span<const std::string_view> texts);
  /// Bytes handed to the connection so far, frames' and control frames' alike: it stops
  /// growing while the peer takes nothing.
  std::uint64_t bytes_sent() const;
  /// Ends the connection at once; operations in progress complete with an error.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::runtime::net
