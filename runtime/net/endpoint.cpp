/*
 * Turns an absolute URL into the Endpoint a connection needs: the scheme chooses TLS under the
 * caller's rules, then host, port, Host header and request target are taken from the parsed URL.
 */
#include "runtime/net/endpoint.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

namespace zorvane::runtime::net {
namespace urls = boost::urls;

Result<Endpoint> parse_endpoint(std::string_view text, const EndpointRules& rules) {
  const auto url = urls::parse_uri(text);
  if (!url) return Error("invalid URL: " + url.error().message());
  Endpoint out;
  // The scheme is compared without letter case, so "HTTPS" also selects TLS.
  if (urls::grammar::ci_is_equal(url->scheme(), rules.tls_scheme)) {
    out.tls = true;
  } else if (!urls::grammar::ci_is_equal(url->scheme(), rules.plain_scheme)) {
    return Error("unsupported URL scheme \"" + std::string(url->scheme()) + "\"");
  }
  if (rules.refuse_user_info && url->has_userinfo()) {
    return Error("credentials in the URL are not accepted");
  }
  if (url->encoded_host().empty()) return Error("invalid URL: no host");
  out.host = url->host_address();
  out.port = url->has_port() ? std::string(url->port()) : (out.tls ? "443" : "80");
  out.host_header = url->encoded_host_and_port();
  out.target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) out.target += "?" + std::string(url->encoded_query());
  return out;
}

}  // namespace zorvane::runtime::net
