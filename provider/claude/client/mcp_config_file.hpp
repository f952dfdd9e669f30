#pragma once

#include <filesystem>
#include <utility>

#include "provider/provider.hpp"

namespace zorvane::provider::claude {

/// The MCP configuration file of one turn. It holds the bridge's token, so it is created new
/// (never through an existing name or link) with mode 0600 from its first byte, and removed
/// when the object goes away.
class McpConfigFile {
 public:
  /// Writes `config` compact to "zv-mcp-<UUID>.json" in `dir`.
  static Result<McpConfigFile> write(
      const Json& config,
      const std::filesystem::path& dir = std::filesystem::temp_directory_path());

  McpConfigFile(McpConfigFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  McpConfigFile& operator=(McpConfigFile other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  McpConfigFile(const McpConfigFile&) = delete;
  ~McpConfigFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit McpConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;  ///< empty once moved from
};

}  // namespace zorvane::provider::claude
