#pragma once

#include "bin/zv-relay/relay.hpp"
#include "runtime/net/server.hpp"

namespace zorvane::zv_relay::http {

/// The relay's request handler: the JSON API under "/api/", the WebSocket "/api/relay" and
/// the console's static files for everything else (the sign-in link "/signin" included). Requests
/// with a foreign Origin are refused before any endpoint sees them; every refusal is logged
/// (method, path, address and status; never the query or body).
boost::asio::awaitable<runtime::net::ServerReply> serve_request(
    Relay& relay, runtime::net::ServerRequest request);

/// The same, answering one request synchronously (for tests).
runtime::net::ServerReply handle_request(Relay& relay, const runtime::net::ServerRequest& request);

}  // namespace zorvane::zv_relay::http
