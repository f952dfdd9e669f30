#pragma once

#include <cstdio>
#include <string_view>

namespace zorvane::runtime {

/// Writes `text` to `stream` and flushes it, so that what the user is meant to read appears
/// at once and in order with the output of other threads.
void print(std::FILE* stream, std::string_view text);

}  // namespace zorvane::runtime
