/*
 * Reads the credentials a request carries: the bearer token of the Authorization header, or the
 * session cookie. It also checks the Origin header and builds the Set-Cookie values that start or
 * clear a session. Both readers return views into the request's header text, so their results are
 * valid only while the request lives.
 */
#include "bin/zv-relay/auth/credentials.hpp"

#include "runtime/utf8.hpp"

namespace zorvane::zv_relay::auth {
using runtime::ascii_lower;
using runtime::trim;

std::optional<std::string_view> bearer_token(const runtime::net::ServerRequest& request) {
  const auto value = request.header("Authorization");
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  constexpr std::string_view kScheme = "bearer ";
  // The whole value is trimmed first, so "Bearer" alone or followed only by spaces is too short
  // and yields nullopt; the scheme compare ignores case.
  if (text.size() <= kScheme.size() || ascii_lower(text.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  // The text was trimmed and holds more than the scheme, so the token returned is never empty.
  return trim(text.substr(kScheme.size()));
}

std::optional<std::string_view> session_cookie(const runtime::net::ServerRequest& request) {
  for (const auto& header : request.headers) {
    // Header names match in any case; every Cookie header is scanned, and the first matching pair
    // wins.
    if (ascii_lower(header.name) != "cookie") continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view pair = trim(rest.substr(0, end));
      // The last pair has no ';' after it, so the rest becomes empty and the loop ends.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto eq = pair.find('=');
      // Pairs without '=' are skipped, and spaces around the name are ignored.
      if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == kSessionCookie) {
        return trim(pair.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

bool origin_allowed(const runtime::net::ServerRequest& request, const SiteNames& site) {
  const auto origin = request.header("Origin");
  return !origin || site.origin_allowed(*origin);
}

std::string session_cookie_header(std::string_view session, long max_age_seconds, bool secure) {
  std::string out(kSessionCookie);
  out += '=';
  out += session;
  out += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age_seconds);
  if (secure) out += "; Secure";
  return out;
}

std::string clear_session_cookie_header(bool secure) {
  // An empty value with Max-Age=0 makes the browser delete the cookie.
  return session_cookie_header("", 0, secure);
}

}  // namespace zorvane::zv_relay::auth
