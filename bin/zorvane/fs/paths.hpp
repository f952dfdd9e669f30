#pragma once

#include <filesystem>

namespace zorvane::fs {

/// The workspace root: the canonical file-system root, or "/" when that cannot be resolved.
std::filesystem::path resolve_fs_root();

}  // namespace zorvane::fs
