#pragma once

#include <cstddef>
#include <string>

#include "runtime/result.hpp"

namespace zorvane::runtime {

/// A random UUID version 4 in lower-case hyphenated text (36 characters), drawn from the
/// operating system's entropy source. Safe to call from any thread.
std::string new_uuid_v4();

/// `bytes` random bytes from the cryptographic random source, as lower-case hexadecimal text
/// (two digits a byte); an error when the source fails. Safe to call from any thread.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace zorvane::runtime
