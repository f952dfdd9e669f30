#include "runtime/net/proxy.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "runtime/utf8.hpp"

namespace zorvane::runtime::net {
namespace urls = boost::urls;
namespace ip = boost::asio::ip;

ProxySettings ProxySettings::read(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto pick = [&](const char* lower, const char* upper) -> std::optional<ProxyVariable> {
    for (const char* name : {lower, upper}) {
      if (auto value = lookup(name); value && !is_blank(*value)) {
        return ProxyVariable{name, std::string(trim(*value))};
      }
    }
    return std::nullopt;
  };
  ProxySettings out;
  out.http = pick("http_proxy", "HTTP_PROXY");
  out.https = pick("https_proxy", "HTTPS_PROXY");
  out.all = pick("all_proxy", "ALL_PROXY");
  out.no_proxy = pick("no_proxy", "NO_PROXY");
  return out;
}

ProxySettings ProxySettings::from_environment() {
  return read([](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  });
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  namespace base64 = boost::beast::detail::base64;
  const std::string plain = std::string(user) + ":" + std::string(password);
  std::string encoded(base64::encoded_size(plain.size()), '\0');
  encoded.resize(base64::encode(encoded.data(), plain.data(), plain.size()));
  return "Basic " + encoded;
}

namespace {

/// Whether the first `bits` bits of `a` and `b` agree.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = bits < 8 ? bits : 8;
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

/// Whether the address entry `entry` ("10.0.0.1", "10.0.0.0/8", "fd00::/8") covers `host`.
bool address_covers(std::string_view entry, const ip::address& host) {
  unsigned bits = host.is_v4() ? 32 : 128;
  if (const auto slash = entry.find('/'); slash != entry.npos) {
    const auto digits = entry.substr(slash + 1);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return false;
    entry = entry.substr(0, slash);
  }
  boost::system::error_code ec;
  const auto network = ip::make_address(std::string(entry), ec);
  if (ec || network.is_v4() != host.is_v4()) return false;
  if (host.is_v4()) {
    return bits <= 32 && same_prefix(network.to_v4().to_bytes(), host.to_v4().to_bytes(), bits);
  }
  return bits <= 128 && same_prefix(network.to_v6().to_bytes(), host.to_v6().to_bytes(), bits);
}

/// `name` without one trailing ".".
std::string_view without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

/// Whether the host name entry `entry` covers `host`: the same name or a subdomain of it.
bool name_covers(std::string_view entry, std::string_view host) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  entry = without_final_dot(entry);
  if (entry.empty() || entry.size() > host.size()) return false;
  const auto tail = host.substr(host.size() - entry.size());
  if (!urls::grammar::ci_is_equal(tail, entry)) return false;
  return entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.';
}

/// Splits a NO_PROXY entry into its host part and its port ("" when it names none).
std::pair<std::string_view, std::string_view> split_entry(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == entry.npos) return {entry, {}};
    const auto rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : rest};
  }
  const auto colon = entry.find(':');
  // Two colons or more: an IPv6 address without a port.
  if (colon == entry.npos || entry.find(':', colon + 1) != entry.npos) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

}  // namespace

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::string_view port) {
  host = without_final_dot(host);
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(host), ec);
  const bool is_address = !ec;
  constexpr std::string_view separators = ", \t\r\n";
  while (!no_proxy.empty()) {
    const auto end = no_proxy.find_first_of(separators);
    const auto entry = no_proxy.substr(0, end);
    no_proxy = end == no_proxy.npos ? std::string_view() : no_proxy.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const auto [entry_host, entry_port] = split_entry(entry);
    if (!entry_port.empty() && entry_port != port) continue;
    if (is_address ? address_covers(entry_host, address) : name_covers(entry_host, host)) {
      return true;
    }
  }
  return false;
}

namespace {

/// The proxy described by `variable`'s URL.
Result<Proxy> parse_proxy(const ProxyVariable& variable) {
  const auto fail = [&](const std::string& cause) {
    return Error("invalid proxy setting " + variable.name + ": " + cause);
  };
  const std::string text =
      variable.value.find("://") == std::string::npos ? "http://" + variable.value : variable.value;
  const auto url = urls::parse_uri(text);
  if (!url) return fail("invalid URL: " + url.error().message());
  Proxy out;
  if (urls::grammar::ci_is_equal(url->scheme(), "https")) {
    out.endpoint.tls = true;
  } else if (!urls::grammar::ci_is_equal(url->scheme(), "http")) {
    return fail("unsupported scheme \"" + std::string(url->scheme()) + "\"");
  }
  if (url->encoded_host().empty()) return fail("invalid URL: no host");
  out.endpoint.host = url->host_address();
  out.endpoint.port = url->has_port()    ? std::string(url->port())
                      : out.endpoint.tls ? "443"
                                         : "1080";
  out.endpoint.host_header = url->encoded_host_and_port();
  out.endpoint.target = "/";
  out.shown = (out.endpoint.tls ? "https://" : "http://") + out.endpoint.host_header;
  if (url->has_userinfo()) out.authorization = basic_authorization(url->user(), url->password());
  return out;
}

}  // namespace

Result<std::optional<Proxy>> choose_proxy(const Endpoint& target, const ProxySettings& settings) {
  const auto& own = target.tls ? settings.https : settings.http;
  const auto& chosen = own ? own : settings.all;
  if (!chosen) return std::optional<Proxy>();
  if (settings.no_proxy && bypasses_proxy(settings.no_proxy->value, target.host, target.port)) {
    return std::optional<Proxy>();
  }
  auto proxy = parse_proxy(*chosen);
  if (!proxy) return std::move(proxy).error();
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace zorvane::runtime::net
