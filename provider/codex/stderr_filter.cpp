/*
 * Cleans the app-server's standard-error lines before they are shown. Terminal escape sequences
 * are removed byte by byte, the remainder is decoded as lossy UTF-8, and the result is trimmed.
 * Lines that end up empty, or that contain one of a fixed set of known texts, are dropped.
 */
#include "provider/codex/stderr_filter.hpp"

#include <array>

#include "runtime/utf8.hpp"

namespace zorvane::provider::codex {

namespace {

constexpr char kEsc = 27;
constexpr char kBel = 7;

constexpr std::array<std::string_view, 3> kIgnoredTexts = {
    "Falling back on rollout system",
    "state db missing rollout path for thread",
    "state db record_discrepancy:",
};

}  // namespace

std::string strip_ansi(std::string_view line) {
  std::string kept;
  kept.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != kEsc) {
      kept.push_back(line[i++]);
      continue;
    }
    // A lone ESC at the very end of the line is dropped.
    if (i + 1 == line.size()) break;
    const char kind = line[i + 1];
    // ESC followed by any byte other than '[' or ']' is a two-byte escape: both bytes are skipped.
    // For example, "\x1b[31mred\x1b[0m" becomes "red".
    i += 2;
    if (kind == '[') {
      // A control sequence runs to its final byte in 64..126; unterminated, it eats the rest.
      while (i < line.size()) {
        const auto b = static_cast<unsigned char>(line[i++]);
        if (b >= 64 && b <= 126) break;
      }
    } else if (kind == ']') {
      // An operating-system command ends with BEL or ESC "\"; unterminated, it eats the rest.
      while (i < line.size()) {
        if (line[i] == kBel) {
          ++i;
          break;
        }
        if (line[i] == kEsc && i + 1 < line.size() && line[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    }
  }
  return runtime::utf8_lossy(kept);
}

bool should_ignore_stderr(std::string_view text) {
  for (std::string_view ignored : kIgnoredTexts) {
    // The match is a substring anywhere in the trimmed text, not a prefix.
    if (text.find(ignored) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> clean_stderr_line(std::string_view line) {
  const std::string stripped = strip_ansi(line);
  // Trimming after stripping means a line made only of escapes and spaces becomes empty and is
  // dropped.
  const std::string_view text = runtime::trim(stripped);
  if (text.empty() || should_ignore_stderr(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace zorvane::provider::codex
