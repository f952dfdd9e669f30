/*
 * Decides whether a Host or Origin header names this relay. The constructor builds a list of
 * scheme, host and port triples from three sources: the public URL, the listening host, and the
 * three loopback names when the listening address is loopback or unspecified. It also records
 * whether the relay listens on every address. host_allowed and origin_allowed parse the header
 * with Boost.URL and normalize it through authority_of. They then compare it with that list, or
 * accept any IP literal on the bound port when the relay listens on every address. Every stored
 * and claimed host is lowered first, so comparisons ignore case.
 */
#include "bin/zv-relay/auth/site.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "runtime/utf8.hpp"

namespace zorvane::zv_relay::auth {
namespace urls = boost::urls;

namespace {

// Any scheme other than "https", including one taken from the public URL, gets 80.
std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

/// Host and port of an authority without user information; the port is nullopt when absent.
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
  urls::host_type type = urls::host_type::none;
};

// Lowers the host and refuses user information, an empty host and an explicit port that Boost
// reports as 0. A refused authority matches nothing.
std::optional<Authority> authority_of(const urls::authority_view& authority) {
  if (authority.has_userinfo() || authority.encoded_host().empty()) return std::nullopt;
  Authority out{runtime::ascii_lower(authority.encoded_host()), std::nullopt,
                authority.host_type()};
  // An explicit ":0" is refused the same way, since its port_number() is also 0.
  if (authority.has_port()) {
    // An empty port ("host:") or one beyond 65535 names no port.
    if (authority.port().empty() || authority.port_number() == 0) return std::nullopt;
    out.port = authority.port_number();
  }
  return out;
}

bool is_address(urls::host_type type) {
  return type == urls::host_type::ipv4 || type == urls::host_type::ipv6;
}

}  // namespace

SiteNames::SiteNames(std::string_view public_url, std::string_view listen_host, std::uint16_t port,
                     bool tls)
    : scheme_(tls ? "https" : "http"), port_(port) {
  if (const auto url = urls::parse_absolute_uri(public_url)) {
    if (const auto authority = authority_of(url->authority())) {
      const std::string scheme = runtime::ascii_lower(url->scheme());
      sites_.push_back({scheme, authority->host, authority->port.value_or(default_port(scheme))});
    }
  }
  boost::system::error_code ec;
  // A listen host that is not an IP literal (ec set) is kept as a name. Among such names, only
  // "localhost" counts as loopback.
  const auto address = boost::asio::ip::make_address(std::string(listen_host), ec);
  const bool loopback = ec ? runtime::ascii_lower(listen_host) == "localhost"
                           : address.is_loopback() || address.is_unspecified();
  any_address_ = !ec && address.is_unspecified();
  if (!any_address_) {
    const bool v6 = !ec && address.is_v6();
    const std::string host = runtime::ascii_lower(listen_host);
    sites_.push_back({scheme_, v6 ? "[" + host + "]" : host, port});
  }
  if (loopback) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
      sites_.push_back({scheme_, name, port});
    }
  }
}

bool SiteNames::matches(const Site& claimed) const {
  for (const auto& site : sites_) {
    if (site.scheme == claimed.scheme && site.host == claimed.host && site.port == claimed.port) {
      return true;
    }
  }
  return false;
}

bool SiteNames::host_allowed(std::string_view host) const {
  const auto parsed = urls::parse_authority(host);
  if (!parsed) return false;
  const auto authority = authority_of(*parsed);
  if (!authority) return false;
  // A Host without a port yields 0 here, so an IP literal without a port normally falls through to
  // the site loop.
  if (any_address_ && is_address(authority->type) && authority->port.value_or(0) == port_) {
    return true;
  }
  // A Host without a port names the default port of the scheme the client used, which a
  // proxy in front may have spoken for the relay: each site is tried with its own scheme.
  for (const auto& site : sites_) {
    // Example: Host "relay.example" matches the site {"https", "relay.example", 443}; Host
    // "relay.example:80" does not.
    if (site.host == authority->host &&
        site.port == authority->port.value_or(default_port(site.scheme))) {
      return true;
    }
  }
  return false;
}

bool SiteNames::origin_allowed(std::string_view origin) const {
  const auto url = urls::parse_absolute_uri(origin);
  // An origin is only scheme and authority: any path (even "/"), query or fragment refuses it.
  if (!url || !url->has_authority() || !url->encoded_path().empty() || url->has_query() ||
      url->has_fragment()) {
    return false;
  }
  const std::string scheme = runtime::ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  const auto authority = authority_of(url->authority());
  if (!authority) return false;
  const Site claimed{scheme, authority->host, authority->port.value_or(default_port(scheme))};
  // Unlike host_allowed, this shortcut also requires the relay's own scheme. An origin without a
  // port has already been given its scheme's default port.
  if (any_address_ && is_address(authority->type) && scheme == scheme_ && claimed.port == port_) {
    return true;
  }
  return matches(claimed);
}

}  // namespace zorvane::zv_relay::auth
