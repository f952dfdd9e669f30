/*
 * Turns the agent config into the relay WebSocket URL and masks the token in text that quotes one.
 * build_ws_url parses the configured server URL, maps its scheme, replaces the path, drops the
 * fragment, and writes the query through form_urlencode. redact_token parses a URL reference and
 * rebuilds its query with each "token" value replaced by "***". Text that does not parse, or has
 * no query, comes back unchanged.
 */
#include "bin/zorvane/relay/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zorvane::relay {
namespace {

// The bytes form_component leaves as they are. Space becomes '+' and every other byte becomes %XX.
constexpr boost::urls::grammar::lut_chars kFormSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";

std::string form_component(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, kFormSafe, opts);
}

// Lowers ASCII only, without locale, so "HTTPS" becomes "https" and then maps to "wss".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // '&' goes only between pairs, so an empty vector gives "". For example, {{"a b","x&y"}} gives
    // "a+b=x%26y".
    if (!out.empty()) out += '&';
    out += form_component(key);
    out += '=';
    out += form_component(value);
  }
  return out;
}

Result<std::string> build_ws_url(const config::AgentConfig& config) {
  auto parsed = boost::urls::parse_uri(config.server);
  if (!parsed) {
    return Error(parsed.error().message()).wrap("invalid server url: " + config.server);
  }
  boost::urls::url url = *parsed;
  const std::string scheme = lower_ascii(url.scheme());
  if (scheme == "http" || scheme == "ws") {
    url.set_scheme("ws");
  } else if (scheme == "https" || scheme == "wss") {
    url.set_scheme("wss");
  } else {
    return Error("unsupported scheme: " + scheme);
  }
  // The server's own path, fragment and query never reach the result, because the query is
  // replaced as a whole.
  url.set_path("/api/relay");
  url.remove_fragment();
  url.set_encoded_query(form_urlencode({{"role", "agent"},
                                        {"agentId", config.agent_id},
                                        {"name", config.name},
                                        {"token", config.token}}));
  return std::string(url.buffer());
}

std::string redact_token(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::string(text);
  boost::urls::url url = *parsed;
  if (!url.has_query()) return std::string(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Keys are compared in their encoded form. Kept values stay encoded as they arrived, so the
  // rebuilt query keeps their escaping.
  for (const auto& param : url.encoded_params()) {
    pairs.emplace_back(std::string(param.key),
                       param.key == "token" ? std::string("***") : std::string(param.value));
  }
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += value;
  }
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

}  // namespace zorvane::relay
