#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zorvane::config {

/// Reads one environment variable: its value when the variable exists and is valid
/// UTF-8, std::nullopt otherwise.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The process environment as an EnvLookup.
std::optional<std::string> process_env(const std::string& name);

}  // namespace zorvane::config
