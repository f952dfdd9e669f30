/*
 * Checks how gemini_arguments turns settings and a turn's optional model into the CLI command
 * line.
 */
#include "provider/gemini/client/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::provider::gemini {
namespace {

using Args = std::vector<std::string>;

// In every case the arguments begin with --output-format stream-json and hold no prompt. Next
// comes --model, taken from the turn when given and otherwise from the settings. Last comes
// --approval-mode when it is set, or --yolo only when no approval mode is set.
TEST(GeminiArguments, NoPromptThenModelThenApprovals) {
  // Builds settings with only the model, the approval mode and yolo filled in.
  const auto settings = [](std::optional<std::string> model, std::optional<std::string> mode,
                           bool yolo) {
    GeminiSettings s;
    s.model = std::move(model);
    s.approval_mode = std::move(mode);
    s.yolo = yolo;
    return s;
  };
  struct Case {
    const char* name;
    GeminiSettings settings;
    std::optional<std::string> model;
    Args expected;
  };
  const Case cases[] = {
      {"nothing configured", {}, std::nullopt, {"--output-format", "stream-json"}},
      {"configured model",
       settings("m1", std::nullopt, false),
       std::nullopt,
       {"--output-format", "stream-json", "--model", "m1"}},
      {"the turn's model wins",
       settings("m1", std::nullopt, false),
       "m2",
       {"--output-format", "stream-json", "--model", "m2"}},
      {"approval mode wins over yolo",
       settings(std::nullopt, "strict", true),
       std::nullopt,
       {"--output-format", "stream-json", "--approval-mode", "strict"}},
      {"yolo without approval mode",
       settings(std::nullopt, std::nullopt, true),
       "m2",
       {"--output-format", "stream-json", "--model", "m2", "--yolo"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini_arguments(c.settings, c.model), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::provider::gemini
