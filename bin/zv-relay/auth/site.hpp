#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::zv_relay::auth {

/// The names a relay answers to, against DNS rebinding and forged origins: the host of its
/// public URL, its listening address and, when it listens on loopback (or on every address),
/// "localhost", "127.0.0.1" and "[::1]" with its port; a relay listening on every address also
/// answers to any IP address with its port (an address cannot be rebound). A Host or Origin
/// is compared as parsed scheme, host and port, and must hold nothing else.
class SiteNames {
 public:
  /// `scheme_tls` says whether the relay itself speaks https; `port` is the bound port.
  SiteNames(std::string_view public_url, std::string_view listen_host, std::uint16_t port,
            bool tls);

  /// Whether a Host header's value names this relay.
  bool host_allowed(std::string_view host) const;
  /// Whether an Origin header's value is an origin of this relay.
  bool origin_allowed(std::string_view origin) const;

 private:
  struct Site {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; IPv6 addresses in brackets
    std::uint16_t port = 0;
  };
  bool matches(const Site& claimed) const;

  std::string scheme_;
  std::uint16_t port_ = 0;
  std::vector<Site> sites_;
  bool any_address_ = false;
};

}  // namespace zorvane::zv_relay::auth
