/*
 * Reads the process environment for EnvLookup, turning a missing variable and a value that is not
 * valid UTF-8 alike into std::nullopt.
 */
#include "bin/zorvane/config/env.hpp"

#include <cstdlib>

#include "runtime/utf8.hpp"

namespace zorvane::config {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!runtime::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace zorvane::config
