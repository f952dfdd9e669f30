#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::runtime {

/// Leaves the inherited environment variables with these names out of the environment of
/// every child started from now on: the agent's own secrets stay with the agent. A name set
/// explicitly in a ProcessCommand's `env` still reaches that child. Process-wide and cumulative.
void withhold_from_children(std::initializer_list<std::string_view> names);

/// A child's environment as "NAME=value" entries: the inherited one without the withheld
/// names and without `also_withheld`, with `additions` set on top (a later addition wins).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions,
    const std::vector<std::string>& also_withheld = {});

/// Finds `program` as execvp would: a name containing '/' is taken as it is, any other is
/// looked up on the PATH of `env` ("/usr/local/bin:/usr/bin:/bin" without one). Errors carry
/// the OS message.
Result<std::string> find_program(const std::string& program, const std::vector<std::string>& env);

}  // namespace zorvane::runtime
