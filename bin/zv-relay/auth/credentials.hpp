#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bin/zv-relay/auth/site.hpp"
#include "runtime/net/server.hpp"

namespace zorvane::zv_relay::auth {

/// Name of the console session cookie.
inline constexpr std::string_view kSessionCookie = "zv_session";

/// The token of an "Authorization: Bearer <token>" header (scheme in any letter case).
std::optional<std::string_view> bearer_token(const runtime::net::ServerRequest& request);

/// The value of the session cookie among the request's Cookie headers.
std::optional<std::string_view> session_cookie(const runtime::net::ServerRequest& request);

/// Whether the request may come from where it says it does: true without an Origin header,
/// else when `site` names the Origin as one of the relay's own.
bool origin_allowed(const runtime::net::ServerRequest& request, const SiteNames& site);

/// The Set-Cookie value that starts a session (Secure when served over TLS).
std::string session_cookie_header(std::string_view session, long max_age_seconds, bool secure);
/// The Set-Cookie value that removes the session cookie.
std::string clear_session_cookie_header(bool secure);

}  // namespace zorvane::zv_relay::auth
