/*
 * Builds the agent's relay WebSocket URL from the configured server address, and masks a secret in
 * text that may quote that URL.
 */
#include "bin/zorvane/relay_link/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "runtime/net/url.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::relay_link {
Result<std::string> build_ws_url(const config::AgentConfig& config) {
  auto parsed = boost::urls::parse_uri(config.server);
  if (!parsed) {
    return Error(parsed.error().message()).wrap("invalid server url: " + config.server);
  }
  boost::urls::url url = *parsed;
  const std::string scheme = runtime::ascii_lower(url.scheme());
  // The scheme is compared in lowercase, so "HTTPS" maps to wss; any other scheme fails and is
  // named.
  if (scheme == "http" || scheme == "ws") {
    url.set_scheme("ws");
  } else if (scheme == "https" || scheme == "wss") {
    url.set_scheme("wss");
  } else {
    return Error("unsupported scheme: " + scheme);
  }
  url.set_path("/api/relay");
  url.remove_fragment();
  const runtime::net::QueryParams query = {{"role", "agent"},
                                           {"agentId", config.agent_id},
                                           {"name", config.name},
                                           {"token", config.token}};
  // The server's own query is replaced whole, so only these four keys reach the relay.
  url.set_encoded_query(runtime::net::form_query(query));
  return std::string(url.buffer());
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty form would be found at every position, so the text is returned as is.
  if (secret.empty()) return out;
  for (const std::string& form : {std::string(secret), runtime::net::form_urlencode(secret)}) {
    // Searching on from at + 3 skips the three-character mask just written.
    for (auto at = out.find(form); at != std::string::npos; at = out.find(form, at + 3)) {
      out.replace(at, form.size(), "***");
    }
  }
  return out;
}

}  // namespace zorvane::relay_link
