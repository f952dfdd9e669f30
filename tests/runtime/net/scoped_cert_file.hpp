#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::test {

/// Sets SSL_CERT_FILE for the length of a scope (restoring the previous state); nullopt
/// removes it.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::optional<std::filesystem::path>& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    if (file) {
      ::setenv("SSL_CERT_FILE", file->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ScopedCertFile(const ScopedCertFile&) = delete;
  ScopedCertFile& operator=(const ScopedCertFile&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zorvane::test
