#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider/gemini/gemini.hpp"

namespace zorvane::provider::gemini {

/// gemini's arguments for one turn: the prompt as the one argument "--prompt=<text>" (so that
/// no prompt is read as an option), stream-json output, "--model" with the turn's model or
/// else the configured one, and "--approval-mode" when set, else "--yolo" when asked for.
std::vector<std::string> gemini_arguments(const GeminiSettings& settings, const std::string& prompt,
                                          const std::optional<std::string>& model);

}  // namespace zorvane::provider::gemini
