#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::test {

/// A fresh directory under the system's temporary directory, removed with its content
/// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `relative` (creating parent directories) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

/// The whole content of a file; fails the current test when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zorvane::test
