#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::runtime {

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The length of the well-formed UTF-8 sequence that starts at `bytes[at]` (1 to 4), or 0 when
/// the bytes there do not start one.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t at);

/// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Removes ASCII white space and the other Unicode White_Space characters from both ends.
std::string_view trim(std::string_view text);

/// True when `text` is empty after trim(): such a setting or parameter counts as not given.
bool is_blank(std::string_view text);

/// `value`, or nullopt when it is blank: a blank optional setting counts as not given.
std::optional<std::string> non_blank(std::optional<std::string> value);

/// `text` with the ASCII letters A-Z lower-cased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace zorvane::runtime
