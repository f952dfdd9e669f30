#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/net/endpoint.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {

/// One proxy variable that is set: its name as spelled in the environment and its value.
struct ProxyVariable {
  std::string name;
  std::string value;

  bool operator==(const ProxyVariable&) const = default;
};

/// The proxy variables of an environment. Of each pair the lower-case spelling wins where
/// both are set; a value that is empty after trimming white space counts as unset.
struct ProxySettings {
  std::optional<ProxyVariable> http;      ///< http_proxy, HTTP_PROXY: for http and ws
  std::optional<ProxyVariable> https;     ///< https_proxy, HTTPS_PROXY: for https and wss
  std::optional<ProxyVariable> all;       ///< all_proxy, ALL_PROXY: when the above is unset
  std::optional<ProxyVariable> no_proxy;  ///< no_proxy, NO_PROXY: hosts reached directly

  /// Reads the variables through `lookup` (name -> value, nullopt when unset).
  static ProxySettings read(const std::function<std::optional<std::string>(const char*)>& lookup);
  /// Reads the variables of this process's environment.
  static ProxySettings from_environment();
};

/// A proxy taken from a proxy URL ("http://user:pass@host:port"; "https://" for TLS to the
/// proxy itself; without a scheme http; without a port 1080 for http and 443 for https).
struct Proxy {
  /// The proxy itself: host, port and whether TLS is spoken to it.
  Endpoint endpoint;
  /// The URL without credentials, path or query, for messages.
  std::string shown;
  /// "Basic <base64>" of the URL's percent-decoded user and password; never shown.
  std::optional<std::string> authorization;
};

/// "Basic " and the base64 text of "<user>:<password>".
std::string basic_authorization(std::string_view user, std::string_view password);

/// Whether a NO_PROXY list exempts `host` (without brackets) at `port`: entries are
/// separated by commas or white space; "*" exempts every host; a host name entry (a leading
/// "." ignored) covers that name and its subdomains; an IP address entry covers that address,
/// with "/bits" a network; an entry may end in ":port" (an IPv6 address then in brackets)
/// and then covers that port only. Names compare without regard to letter case.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::string_view port);

/// The proxy for a connection to `target` (https and wss targets have `tls`), or nullopt
/// for a direct connection: none set for its kind, or NO_PROXY exempts it.
/// An unusable proxy URL is Error("invalid proxy setting <NAME>: <cause>"), its value unshown.
Result<std::optional<Proxy>> choose_proxy(const Endpoint& target, const ProxySettings& settings);

}  // namespace zorvane::runtime::net
