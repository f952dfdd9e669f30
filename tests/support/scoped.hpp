#pragma once

// Changes to the test process's own state (environment, working directory, file-creation
// mask) that last for a scope: each is undone when its guard goes away, also when an assertion
// ends the test early. Make them before starting threads that read what they change.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zorvane::test {

/// Sets environment variables (nullopt removes one) and restores their earlier state.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void change(const std::string& name, const std::optional<std::string>& value);

  std::map<std::string, std::optional<std::string>> saved_;
};

/// Changes the working directory, restoring it on exit.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

/// Sets the file-creation mask, restoring it on exit.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace zorvane::test
