#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider/claude/claude.hpp"

namespace zorvane::provider::claude {

/// What one turn hands to claude besides the settings.
struct ClaudeTurnOptions {
  std::string session_id;
  /// True once claude has recorded the session: "--resume" continues it, since
  /// "--session-id" is refused for a session that exists.
  bool resume = false;
  /// Arguments that connect this turn's permission prompts to the agent; none without a bridge.
  std::vector<std::string> permission_args;
  std::optional<std::string> model;  ///< the turn's own model, before the configured one
};

/// claude's arguments for one turn: print mode with stream-json output (which claude accepts
/// only with "--verbose"), the session, the permission arguments, then "--model", "--agent",
/// "--permission-mode" and "--settings" when given. The prompt is no argument: claude reads it
/// on its standard input, where no other user can read it and no prompt is taken for an
/// option.
std::vector<std::string> claude_arguments(const ClaudeSettings& settings,
                                          const ClaudeTurnOptions& turn);

}  // namespace zorvane::provider::claude
