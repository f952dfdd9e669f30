#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::runtime::net {

/// Query parameters (name, value) in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// application/x-www-form-urlencoded text: space as "+", every byte other than ALPHA,
/// DIGIT and "*-._" percent-encoded with upper-case hex digits.
std::string form_urlencode(std::string_view text);

/// "name=value" for each pair, name and value form-urlencoded, joined by "&" in their order.
std::string form_query(const QueryParams& params);

/// `url` with `params` appended (form-urlencoded) to whatever query it already has.
/// `url` must be an absolute URL; the result is the URL text.
Result<std::string> append_query(std::string_view url, const QueryParams& params);

/// The URL without user information and query, for messages; "<invalid URL>" when it does
/// not parse.
std::string redact_url(std::string_view url);

}  // namespace zorvane::runtime::net
