#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::provider::codex {

/// Removes terminal escape sequences (CSI, OSC and two-byte escapes) and decodes what is
/// left as UTF-8, each invalid sequence replaced by U+FFFD.
std::string strip_ansi(std::string_view line);

/// True for the app-server's known harmless complaints, which are neither shown nor forwarded.
bool should_ignore_stderr(std::string_view text);

/// The text of an app-server standard-error line worth reporting: escapes stripped and white
/// space trimmed; nullopt when nothing is left or the line is ignored.
std::optional<std::string> clean_stderr_line(std::string_view line);

}  // namespace zorvane::provider::codex
