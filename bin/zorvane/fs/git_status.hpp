#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::fs {

/// One record of `git status --porcelain -z`; texts are UTF-8 with U+FFFD for invalid bytes.
struct StatusEntry {
  std::string status;                  ///< the two status characters
  std::string rel;                     ///< path relative to the repository root
  std::optional<std::string> old_rel;  ///< previous path of a rename or copy
};

/// Parses `git status --porcelain -z` output: NUL-separated fields, empty and too short fields
/// skipped, a rename or copy (in the index or the work tree) consuming the next non-empty field
/// as its previous path.
std::vector<StatusEntry> parse_status_z(std::string_view output);

}  // namespace zorvane::fs
