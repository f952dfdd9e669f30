#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::envelope {

/// Appends the padded base64 form of `data` (standard alphabet, no line breaks) to `out`.
void append_base64(std::string_view data, std::string& out);

/// The padded base64 form of `data` (standard alphabet, no line breaks).
std::string encode_base64(std::string_view data);

/// The bytes of `text` when it is canonical padded standard base64: a multiple of four
/// characters from the standard alphabet, "=" only as the last one or two characters, and
/// zero bits where the final group carries fewer than three bytes. Anything else is an error.
Result<std::string> decode_base64(std::string_view text);

}  // namespace zorvane::envelope
