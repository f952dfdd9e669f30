#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zorvane::fs::test {

/// The outcome of one workspace request: the reply object, or the failure message.
struct Reply {
  bool ok = false;
  nlohmann::json result;
  std::string error;
};

/// Runs handle_fs_request on a pool of two threads and waits for its answer (failing the test
/// and throwing zorvane::test::TimeLimitExceeded if none comes within 20 seconds).
Reply call_fs(const std::string& method, const nlohmann::json& params,
              const std::filesystem::path& root);

/// Runs git with `args` in `dir`; fails the test unless git exits with status 0. Returns stdout.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args);

/// A fresh git repository in a temporary directory with an identity configured.
class GitRepo {
 public:
  GitRepo();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const {
    return dir_.write(relative, content);
  }
  std::string git(std::vector<std::string> args) const {
    return test::git(path(), std::move(args));
  }
  /// Adds everything and commits it.
  void commit_all(const std::string& message) const;

 private:
  zorvane::test::TempDir dir_;
};

}  // namespace zorvane::fs::test
