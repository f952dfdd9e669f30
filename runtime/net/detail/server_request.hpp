#pragma once

// What the server makes of the bytes of one request: Beast's parser with the server's limits,
// and the ServerRequest a handler sees. Free of sockets, so that it can be driven directly.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "runtime/net/server.hpp"

namespace zorvane::runtime::net::detail {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// Sets the header and body limits of `options` on a fresh parser.
void limit_parser(RequestParser& parser, const ServerOptions& options);

/// The request as the handler sees it; nullopt when its target is not a valid origin-form.
std::optional<ServerRequest> to_server_request(const HttpRequest& request,
                                               const std::string& remote, bool tls);

}  // namespace zorvane::runtime::net::detail
