#include "bin/zorvane/fs/git_status.hpp"

#include "runtime/utf8.hpp"

namespace zorvane::fs {

std::vector<StatusEntry> parse_status_z(std::string_view output) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start <= output.size();) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) fields.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  std::vector<StatusEntry> entries;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.size() < 4) continue;
    StatusEntry entry;
    entry.status = runtime::utf8_lossy(field.substr(0, 2));
    entry.rel = runtime::utf8_lossy(field.substr(3));
    // git names the previous path after a rename or copy in the index and in the work tree alike.
    const bool moved = field[0] == 'R' || field[0] == 'C' || field[1] == 'R' || field[1] == 'C';
    if (moved && i + 1 < fields.size()) {
      entry.old_rel = runtime::utf8_lossy(fields[++i]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zorvane::fs
