#pragma once

// The stream types shared by the HTTP side of the server and its WebSocket sessions; included
// only by their two translation units, which hold Beast's heavy templates.

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/net/detail/server_request.hpp"
#include "runtime/net/server_websocket.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

/// The bytes of unfinished incoming messages that all connections together may hold.
struct PartialBudget {
  explicit PartialBudget(std::size_t max) : max_bytes(max) {}

  /// Counts `bytes` more; false (counting nothing) when that would pass the maximum.
  bool take(std::size_t bytes) {
    std::size_t held = used.load(std::memory_order_relaxed);
    do {
      if (bytes > max_bytes - std::min(held, max_bytes)) return false;
    } while (!used.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { used.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t max_bytes;
  std::atomic<std::size_t> used{0};
};

struct WebSocketLimits {
  std::size_t max_message_bytes = 0;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  std::shared_ptr<PartialBudget> partial;
};

/// Completes the opening handshake `request` read from `stream` and returns the connection,
/// which keeps `lease` until it is closed.
boost::asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_websocket(
    PlainStream stream, const HttpRequest& request, WebSocketLimits limits,
    std::shared_ptr<void> lease);
boost::asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_websocket(
    TlsStream stream, const HttpRequest& request, WebSocketLimits limits,
    std::shared_ptr<void> lease);

}  // namespace zorvane::runtime::net::detail
