#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::runtime::net {

/// The URLs a caller accepts: its scheme without and with TLS (compared without regard to
/// letter case), and whether user information in the URL is refused.
struct EndpointRules {
  std::string_view plain_scheme;
  std::string_view tls_scheme;
  bool refuse_user_info = false;
};

/// http and https; user information is refused.
inline constexpr EndpointRules kHttpRules{"http", "https", true};
/// ws and wss; user information is ignored.
inline constexpr EndpointRules kWebSocketRules{"ws", "wss", false};

/// Where a connection goes and what it asks for, taken from an absolute URL.
struct Endpoint {
  bool tls = false;
  /// The host without brackets, for resolving and for the certificate check.
  std::string host;
  /// The URL's port, else 443 with TLS and 80 without.
  std::string port;
  /// Host and port as the URL writes them, for the Host header.
  std::string host_header;
  /// The path ("/" when empty) and the query: the request target.
  std::string target;

  bool operator==(const Endpoint&) const = default;
};

/// Parses `url` under `rules`. Failures: "invalid URL: <cause>", "unsupported URL scheme
/// \"<scheme>\"", "credentials in the URL are not accepted" and "invalid URL: no host".
Result<Endpoint> parse_endpoint(std::string_view url, const EndpointRules& rules);

}  // namespace zorvane::runtime::net
