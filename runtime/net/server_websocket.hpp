#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "runtime/net/websocket.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {

/// The server's side of an accepted WebSocket connection (ws or wss). Pings are answered and
/// sent below this: a connection silent for half the idle limit is pinged, one silent for the
/// whole limit is closed, and so is one whose sending makes no progress for the write limit.
/// The connection's limits come from ServerOptions. One read and one
/// write may be in progress at the same time; every member, the destructor included, must be
/// called on executor(), the strand of the connection. Destroying it closes the connection.
class ServerWebSocket {
 public:
  class Impl;
  explicit ServerWebSocket(std::shared_ptr<Impl> impl);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  boost::asio::any_io_executor executor() const;
  /// The next text or binary message, or Close when the peer closed the connection. A message
  /// over the size limit fails the read (and the connection closes with 1009).
  boost::asio::awaitable<Result<WebSocketFrame>> read();
  /// Sends one text message.
  boost::asio::awaitable<Result<void>> write_text(std::string_view text);
  /// Sends every message of `texts` in order as text messages, holding them back from the
  /// network until the last one is built, so that a backlog leaves in few TCP segments.
  boost::asio::awaitable<Result<void>> write_texts(std::span<const std::string_view> texts);
  /// Sends a close frame with `code` and waits (within the idle limit) for the peer's.
  boost::asio::awaitable<void> close(std::uint16_t code);
  /// Closes the TCP connection at once; operations in progress complete with an error.
  void abort();
  /// Whether the connection was closed because its sending made no progress (the peer stopped
  /// reading).
  bool write_stalled() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvane::runtime::net
