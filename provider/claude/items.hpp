#pragma once

// Claude Code's stream-json output read as the console's items. claude prints whole messages:
// an "assistant" line per content block (text, thinking, tool_use) and a "user" line with the
// tool_result of each tool use, so texts arrive whole and a tool use is started by its
// tool_use and completed by its result. Bash becomes a command execution, Write, Edit and
// MultiEdit a file change (with the diff claude reports), any other tool a dynamic tool call.
// Lines of a subagent (those with a "parent_tool_use_id") are left to the tool that started it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "provider/conversation/process_client.hpp"

namespace zorvane::provider::claude {

class ClaudeItems final : public conversation::OutputTranslator {
 public:
  /// The items of turn `turn_id`; their ids start with the turn id.
  explicit ClaudeItems(std::string turn_id) : turn_id_(std::move(turn_id)) {}

  conversation::ItemSteps line(std::string_view stream, const Json* json) override;
  conversation::ItemSteps finish() override;
  /// The result's text when claude reported the turn as an error.
  std::optional<std::string> failure() const override { return failure_; }

 private:
  struct OpenTool {
    std::string item_id;
    std::string name;
    Json input;
  };

  conversation::ItemSteps assistant(const Json& message);
  conversation::ItemSteps tool_results(const Json& line);
  /// The item of `tool` with the given status; `result` is the tool_result block and
  /// `structured` the line's "tool_use_result", when the tool has ended.
  Json tool_item(const OpenTool& tool, conversation::ToolStatus status, const Json* result,
                 const Json* structured) const;
  std::string next_id();

  const std::string turn_id_;
  std::size_t blocks_ = 0;
  std::optional<std::string> cwd_;
  std::map<std::string, OpenTool> open_;  ///< by tool_use id
  std::vector<std::string> open_order_;   ///< tool_use ids in the order they started
  std::set<std::string> declined_;        ///< tool_use ids claude refused to run
  std::optional<std::string> failure_;
};

}  // namespace zorvane::provider::claude
