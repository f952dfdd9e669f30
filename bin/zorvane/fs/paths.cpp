#include "bin/zorvane/fs/paths.hpp"

#include <system_error>

namespace zorvane::fs {

std::filesystem::path resolve_fs_root() {
  std::error_code ec;
  auto root = std::filesystem::canonical("/", ec);
  return ec ? std::filesystem::path("/") : root;
}

}  // namespace zorvane::fs
