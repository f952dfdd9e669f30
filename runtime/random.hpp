#pragma once

#include <string>

namespace zorvane::runtime {

/// A random UUID version 4 in lower-case hyphenated text (36 characters), drawn from the
/// operating system's entropy source. Safe to call from any thread.
std::string new_uuid_v4();

}  // namespace zorvane::runtime
