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

/// Sets (or, for nullopt, removes) process environment variables and restores the
/// previous values when it goes away.
class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& changes);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Changes the working directory, restoring it on exit.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path saved_;
};

/// Sets the file-creation mask, restoring it on exit.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t saved_;
};

/// The permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace zorvane::config::test
