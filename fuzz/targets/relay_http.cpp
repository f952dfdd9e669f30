// The bytes of one HTTP request as the relay server reads them: Beast's parser with the
// server's limits, the request its handlers see, and the reading of a JSON body.
// Properties: a read body is within the body limit; a request is refused exactly when its
// target is not origin-form; the handler sees the method, target and every header as sent,
// finds headers without regard to case, and the query's pairs survive being written by the
// agent's form encoder and read again; a JSON body is accepted only as an object sent as
// application/json, and a body field read with a limit is never longer than it.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bin/zv-relay/http/body.hpp"
#include "fuzz/support/check.hpp"
#include "runtime/net/detail/server_request.hpp"
#include "runtime/net/url.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using fuzz::check;
using runtime::net::ServerOptions;
using runtime::net::ServerRequest;
using runtime::net::detail::RequestParser;

/// The request the server reads from `bytes`, or nullopt when it reads none.
std::optional<runtime::net::detail::HttpRequest> read_request(std::string_view bytes) {
  RequestParser parser;
  runtime::net::detail::limit_parser(parser, ServerOptions{});
  parser.eager(true);
  boost::system::error_code ec;
  while (!parser.is_done()) {
    std::size_t used = 0;
    if (!bytes.empty()) used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    const bool needs_more = ec == boost::beast::http::error::need_more || (!ec && used == 0);
    if (ec && !needs_more) return std::nullopt;
    if (needs_more) {
      // Every byte was given: the connection ends here, as Beast's read sees it (which calls
      // put() again only with more bytes than before).
      if (!parser.got_some()) return std::nullopt;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
    }
  }
  return parser.release();
}

void check_query_round_trip(const ServerRequest& request) {
  const std::string target =
      request.query.empty() ? "/" : "/?" + runtime::net::form_query(request.query);
  runtime::net::detail::HttpRequest again;
  again.method(boost::beast::http::verb::get);
  again.target(target);
  const auto read = runtime::net::detail::to_server_request(again, "", false);
  check(read.has_value(), "a written query is a valid target");
  check(read->query == request.query, "query pairs survive the form encoder");
}

void check_body(const ServerRequest& request) {
  runtime::net::ServerReply refusal;
  const auto body = zv_relay::http::json_object_body(request, refusal);
  if (!body) {
    const unsigned status = refusal.response.status;
    check(status == 415 || status == 400, "a refused body is 415 or 400");
    return;
  }
  check(body->is_object(), "an accepted body is an object");
  const auto type = request.header("content-type");
  check(type && runtime::ascii_lower(runtime::trim(type->substr(0, type->find(';')))) ==
                    "application/json",
        "an accepted body was sent as application/json");
  zv_relay::http::Fields fields(*body);
  const std::string name = fields.text("name", 16);
  const auto machine = fields.optional_text("machineId", 8);
  check(name.size() <= 16 && (!machine || machine->size() <= 8), "fields keep their limits");
  if (!fields.problem()) {
    check(body->contains("name") && (*body)["name"] == name, "a good field is the body's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = read_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  check(request->body().size() <= ServerOptions{}.max_body_bytes, "a body is within its limit");

  const auto seen = runtime::net::detail::to_server_request(*request, "127.0.0.1", false);
  const std::string target(request->target());
  check(seen.has_value() == boost::urls::parse_origin_form(target).has_value(),
        "only origin-form targets reach a handler");
  if (!seen) return 0;
  check(seen->method == request->method_string() && seen->target == target &&
            seen->body == request->body(),
        "the handler sees the method, target and body as sent");
  std::size_t fields = 0;
  for (const auto& field : *request) {
    ++fields;
    const auto found = seen->header(field.name_string());
    check(found.has_value(), "every header can be found");
    for (const auto& h : seen->headers) {
      if (boost::beast::iequals(h.name, field.name_string())) {
        check(*found == h.value, "a header is found by its first occurrence in any case");
        break;
      }
    }
  }
  check(seen->headers.size() == fields, "every header is passed on");
  check_query_round_trip(*seen);
  check_body(*seen);
  return 0;
}
