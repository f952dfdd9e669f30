/*
 * Converts a request parsed by Beast into the server's ServerRequest and applies the configured
 * size limits to a request parser. It also supplies the header and query lookups and the JSON
 * reply builder declared with those types. limit_parser has to be called before the parser reads,
 * so that oversized headers or bodies fail during parsing.
 */
#include "runtime/net/detail/server_request.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zorvane::runtime::net {
namespace beast = boost::beast;
namespace urls = boost::urls;

namespace detail {

void limit_parser(RequestParser& parser, const ServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(options.max_body_bytes);
}

std::optional<ServerRequest> to_server_request(const HttpRequest& request,
                                               const std::string& remote, bool tls) {
  ServerRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  // Only origin-form targets such as "/a%20b?x=1" parse; absolute-form or "*" targets give
  // nullopt.
  auto target = urls::parse_origin_form(out.target);
  if (!target) return std::nullopt;
  // path() decodes, so "/a%20b" becomes "/a b".
  out.path = target->path();
  urls::encoding_opts form;
  // With space_as_plus, "q=a+b" yields the value "a b"; repeated keys are kept in their order.
  form.space_as_plus = true;
  for (const auto& param : target->params(form)) out.query.emplace_back(param.key, param.value);
  for (const auto& field : request) {
    out.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  out.body = request.body();
  out.remote_address = remote;
  out.tls = tls;
  out.websocket = beast::websocket::is_upgrade(request);
  return out;
}

}  // namespace detail

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  // Linear scan; for a repeated header the earliest one is returned.
  for (const auto& h : headers) {
    if (beast::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> ServerRequest::query_value(std::string_view name) const {
  // Exact, case-sensitive match, unlike header(); the first of repeated keys wins.
  for (const auto& [key, value] : query) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

ServerResponse ServerResponse::json(unsigned status, std::string body) {
  ServerResponse out;
  out.status = status;
  out.headers.push_back(Header{"Content-Type", "application/json"});
  out.body = std::move(body);
  return out;
}

}  // namespace zorvane::runtime::net
