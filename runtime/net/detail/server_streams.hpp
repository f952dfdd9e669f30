#pragma once

// The stream types shared by the HTTP side of the server and its WebSocket sessions; included
// only by their two translation units, which hold Beast's heavy templates.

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

struct WebSocketLimits {
  std::size_t max_message_bytes = 0;
  std::chrono::milliseconds idle_timeout{0};
};

/// Completes the opening handshake `request` read from `stream` and returns the connection.
boost::asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_websocket(
    PlainStream stream, const HttpRequest& request, WebSocketLimits limits);
boost::asio::awaitable<Result<std::unique_ptr<ServerWebSocket>>> accept_websocket(
    TlsStream stream, const HttpRequest& request, WebSocketLimits limits);

}  // namespace zorvane::runtime::net::detail
