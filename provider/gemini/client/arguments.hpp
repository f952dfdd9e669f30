#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "provider/gemini/gemini.hpp"

namespace zorvane::provider::gemini {

/// The most gemini reads of a prompt on its standard input (8 MiB); it would cut a longer one.
inline constexpr std::size_t kMaxPromptBytes = std::size_t{8} << 20;

/// gemini's arguments for one turn: stream-json output, "--model" with the turn's model or
/// else the configured one, and "--approval-mode" when set, else "--yolo" when asked for. The
/// prompt is no argument: gemini reads it on its standard input, where no other user can read
/// it and no prompt is taken for an option.
std::vector<std::string> gemini_arguments(const GeminiSettings& settings,
                                          const std::optional<std::string>& model);

}  // namespace zorvane::provider::gemini
