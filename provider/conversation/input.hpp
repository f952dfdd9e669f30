#pragma once

#include <string>

#include "provider/provider.hpp"

namespace zorvane::provider::conversation {

/// The text of a turn: the "text" of every item whose "type" is "text" and whose "text" is
/// a string, in array order, joined with one line feed; other items (and a non-array
/// `input`) contribute nothing. Texts are not trimmed.
std::string build_input_text(const Json& input);

/// True when `text` holds something besides white space.
bool has_visible_text(std::string_view text);

/// The untrimmed turn text of params "input": Error("input required") when "input" is not
/// an array, Error("input text required") when the text is empty after trimming.
Result<std::string> turn_input_text(const Json& params);

}  // namespace zorvane::provider::conversation
