#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::runtime {

/// The JSON value of the project: objects keep their keys in ascending byte order, which is
/// the order every object the agent writes is written in.
using Json = nlohmann::json;

/// The string member `key` of `params`; nullopt when `params` is not an object or the member
/// is absent or not a string.
std::optional<std::string> string_param(const Json& params, std::string_view key);

}  // namespace zorvane::runtime
