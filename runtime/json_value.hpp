#pragma once

// Boost.JSON values for the hot path. Reading into a boost::json::value whose memory comes from
// an arena the caller keeps costs no allocation per node, so a message that is only looked at
// and passed on (a provider's output line on its way to the relay) never becomes an nlohmann
// value at all. The writer gives the same text as append_json would for the same value: keys
// in ascending byte order, nlohmann's escaping and number forms.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace zorvane::runtime {

/// Parses as parse_json does (same checks, limit and errors; doubles read exactly), into a
/// value allocated from `storage`.
Result<boost::json::value> parse_json_value(std::string_view text, boost::json::storage_ptr storage,
                                            std::size_t max_depth = kMaxJsonDepth);

/// Appends the compact text of `value` with each object's keys in ascending byte order: the
/// text append_json writes for the equal nlohmann value.
Result<void> append_json(std::string& out, const boost::json::value& value,
                         InvalidUtf8 invalid = InvalidUtf8::Fail);

/// The nlohmann value equal to `value`.
Json to_json(const boost::json::value& value);

}  // namespace zorvane::runtime
