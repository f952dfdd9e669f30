#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/zorvane/config/env.hpp"

namespace zorvane::config::test {

/// Every environment variable the configuration reads.
extern const std::vector<std::string> kConfigVariables;

/// An environment held in a map, for EnvLookup: absent names are unset variables.
using FakeEnv = std::map<std::string, std::string>;
EnvLookup lookup(const FakeEnv& env);

/// The permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace zorvane::config::test
