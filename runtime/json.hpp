#pragma once

// JSON of the project: nlohmann's value type (its objects keep their keys in ascending byte
// order, the order every object the agent writes is written in), read with Boost.JSON's
// parser, which is several times faster and stops at a nesting limit, and written by a
// compact writer that produces exactly the text nlohmann's dump() would, without recursion.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::runtime {

using Json = nlohmann::json;

/// The deepest nesting of arrays and objects accepted from outside input.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// Parses one JSON text (surrounding white space allowed, nothing else): non-negative
/// integers become unsigned, other integers signed, numbers beyond 64 bits or with a fraction
/// or exponent double, a repeated key keeps its last value. Fails on invalid JSON, invalid
/// UTF-8, lone surrogates and nesting deeper than `max_depth`: "parse error at byte N: <why>".
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

/// As parse_json, and sets `id_text` to the text of the top-level object's "id" member when
/// that member is a number (the last one when the key repeats): the id exactly as written,
/// which a number value may not keep (1e3, 2^64, 1e400).
Result<Json> parse_json_keeping_id(std::string_view text, std::optional<std::string>& id_text,
                                   std::size_t max_depth = kMaxJsonDepth);

/// What the writer does with a string that is not valid UTF-8.
enum class InvalidUtf8 { Fail, Replace };

/// Appends the compact text of `value` to `out`: the bytes of nlohmann's dump(). A string that
/// is not valid UTF-8 fails (leaving `out` partly written) or, with Replace, is written as
/// dump() would with its replacing error handler.
Result<void> append_json(std::string& out, const Json& value,
                         InvalidUtf8 invalid = InvalidUtf8::Fail);

/// The compact text of `value`, as append_json writes it.
Result<std::string> to_json_text(const Json& value, InvalidUtf8 invalid = InvalidUtf8::Fail);

namespace detail {
/// `text` as a JSON string, escaped as nlohmann's dump() escapes it; false (with `out` as it
/// was) when `text` is not valid UTF-8 and `invalid` is Fail.
bool append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid);
/// The error of a writer that met a string that is not valid UTF-8.
Error invalid_utf8_error();
/// A number as nlohmann's dump() writes it.
void append_json_number(std::string& out, const Json& number);
}  // namespace detail

/// The string member `key` of `params`; nullopt when `params` is not an object or the member
/// is absent or not a string.
std::optional<std::string> string_param(const Json& params, std::string_view key);

}  // namespace zorvane::runtime
