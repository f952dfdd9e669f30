/*
 * Guards that change the process's environment, working directory or umask and put back what was
 * there before when they are destroyed.
 */
#include "tests/support/scoped.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <system_error>

namespace zorvane::test {
namespace {

void set_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  change(name, value);
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) change(name, value);
}

void ScopedEnv::change(const std::string& name, const std::optional<std::string>& value) {
  // The first change of a name keeps what it was before the guard.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    // A variable that was unset is saved as nullopt, so the destructor removes it again instead of
    // setting it to an empty value.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  set_variable(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) set_variable(name, value);
}

// The old directory is read before the change, so if the change throws there is nothing to
// restore.
ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  // Errors are ignored so the destructor never throws, for instance when the saved directory no
  // longer exists.
  std::error_code ec;
  std::filesystem::current_path(saved_, ec);
}

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
  ::umask(saved_);
}

}  // namespace zorvane::test
