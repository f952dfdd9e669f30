/*
 * Builds claude's command line for one turn from the settings and the turn's options, in a fixed
 * order.
 */
#include "provider/claude/client/arguments.hpp"

namespace zorvane::provider::claude {

std::vector<std::string> claude_arguments(const ClaudeSettings& settings,
                                          const ClaudeTurnOptions& turn) {
  std::vector<std::string> args = {"--print", "--output-format", "stream-json", "--verbose"};
  args.push_back(turn.resume ? "--resume" : "--session-id");
  args.push_back(turn.session_id);
  args.insert(args.end(), turn.permission_args.begin(), turn.permission_args.end());
  const auto add = [&args](const char* flag, const std::optional<std::string>& value) {
    if (!value) return;
    args.emplace_back(flag);
    args.push_back(*value);
  };
  // The turn's model wins over the configured one; `add` skips any unset value, so neither the
  // flag nor its value appears.
  add("--model", turn.model ? turn.model : settings.model);
  add("--agent", settings.agent);
  add("--permission-mode", settings.permission_mode);
  add("--settings", settings.settings);
  return args;
}

}  // namespace zorvane::provider::claude
