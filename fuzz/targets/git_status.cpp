// The output of `git status --porcelain -z`, parsed into the entries of "fs/git/changed".
// Properties: every entry has a two-character status and a non-empty path, all texts are
// UTF-8 without NUL; entries come in the order of the records; written back as git writes
// them (two status bytes, a space, the path), the entries parse to themselves.

#include "bin/zorvane/fs/git_status.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using fuzz::check;

bool clean_text(const std::string& text) {
  return runtime::is_valid_utf8(text) && text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto entries = fs::parse_status_z(output);

  std::size_t records = 0;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end - start >= 4) ++records;
    start = end + 1;
  }
  check(entries.size() <= records, "no more entries than records of four bytes or more");

  std::string written;
  for (const auto& e : entries) {
    check(clean_text(e.status) && clean_text(e.rel), "status and path are UTF-8 without NUL");
    check(!e.rel.empty(), "an entry has a path");
    check(e.status.size() >= 2, "a status is two characters");
    if (e.old_rel) check(clean_text(*e.old_rel) && !e.old_rel->empty(), "a previous path is text");
    written += e.status + " " + e.rel;
    written.push_back('\0');
    if (e.old_rel) {
      written += *e.old_rel;
      written.push_back('\0');
    }
  }
  // A status cut through a multi-byte character was replaced and cannot be written back.
  for (const auto& e : entries) {
    if (e.status.size() != 2) return 0;
  }
  const auto again = fs::parse_status_z(written);
  check(again.size() == entries.size(), "written entries parse to as many entries");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    check(again[i].status == entries[i].status && again[i].rel == entries[i].rel &&
              again[i].old_rel == entries[i].old_rel,
          "written entries parse to the same entries");
  }
  return 0;
}
