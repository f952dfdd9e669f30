/*
 * Builds form-urlencoded query text and edits URLs with Boost.URL. form_query joins encoded pairs,
 * append_query adds them to a URL's existing query, and redact_url strips userinfo, query and
 * fragment for display.
 */
#include "runtime/net/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zorvane::runtime::net {
namespace urls = boost::urls;

namespace {

// Only letters, digits and "*-._" stay literal; "~" and space are encoded, space becoming "+".
constexpr urls::grammar::lut_chars kFormUnreserved =
    urls::grammar::lut_chars(urls::grammar::alnum_chars) + urls::grammar::lut_chars("*-._");

}  // namespace

std::string form_urlencode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, kFormUnreserved, opts);
}

std::string form_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

Result<std::string> append_query(std::string_view url, const QueryParams& params) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error("invalid URL: " + parsed.error().message());
  if (params.empty()) return std::string(parsed->buffer());
  std::string query;
  if (parsed->has_query()) query = parsed->encoded_query();
  // An existing query "a=1" becomes "a=1&b=2"; one already ending in "&" gets no second separator.
  if (!query.empty() && query.back() != '&') query += '&';
  query += form_query(params);
  urls::url out(*parsed);
  // Takes already-encoded text, so the escapes are not encoded again.
  out.set_encoded_query(query);
  return std::string(out.buffer());
}

std::string redact_url(std::string_view url) {
  // Accepts relative references too, unlike parse_uri in append_query.
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return "<invalid URL>";
  urls::url out(*parsed);
  out.remove_userinfo();
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace zorvane::runtime::net
