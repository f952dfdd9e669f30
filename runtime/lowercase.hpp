#pragma once

#include <string>
#include <string_view>

namespace zorvane::runtime {

/// Unicode lower-casing of UTF-8 text: full mappings (U+0130 gives two code points) and the
/// final-sigma rule; bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace zorvane::runtime
