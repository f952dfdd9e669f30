/*
 * Builds gemini's command line for one turn, with output always in stream-json form.
 */
#include "provider/gemini/client/arguments.hpp"

namespace zorvane::provider::gemini {

std::vector<std::string> gemini_arguments(const GeminiSettings& settings,
                                          const std::optional<std::string>& model) {
  std::vector<std::string> args = {"--output-format", "stream-json"};
  // The turn's model is used over settings.model; when neither is set, "--model" is left out.
  if (const auto& chosen = model ? model : settings.model) {
    args.emplace_back("--model");
    args.push_back(*chosen);
  }
  // An approval mode wins: "--yolo" appears only when no mode is set.
  if (settings.approval_mode) {
    args.emplace_back("--approval-mode");
    args.push_back(*settings.approval_mode);
  } else if (settings.yolo) {
    args.emplace_back("--yolo");
  }
  return args;
}

}  // namespace zorvane::provider::gemini
