#pragma once

// A Kimi worker's wire events read as the console's items. The events of a turn are
// {"type", "payload"} objects: "ContentPart" pieces of text ({"type": "text", "text"}) or
// thinking ({"type": "think", "think"}), "ToolCall" (a function call whose "arguments" is
// JSON text, possibly continued by "ToolCallPart" pieces), "ToolResult" (the call's
// "return_value": "is_error", "output", "message"), and steps ("StepBegin") between model
// calls. Pieces of text make one agent message until something else comes; the Shell tool
// becomes a command execution, WriteFile and StrReplaceFile a file change, any other tool a
// dynamic tool call.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "provider/conversation/items.hpp"

namespace zorvane::provider::kimi {

class KimiItems {
 public:
  /// The items of turn `turn_id`; their ids start with the turn id.
  explicit KimiItems(std::string turn_id) : turn_id_(std::move(turn_id)) {}

  const std::string& turn_id() const { return turn_id_; }

  /// The steps of one event's params ({"type", "payload"}).
  conversation::ItemSteps event(const Json& params);

  /// The steps that end the turn: every item still open is completed (a tool as failed).
  conversation::ItemSteps finish();

 private:
  struct OpenTool {
    std::string item_id;
    std::string name;
    std::string arguments;  ///< JSON text as it arrived
  };

  void close_text(conversation::ItemSteps& steps);
  Json tool_item(const OpenTool& tool, conversation::ToolStatus status,
                 std::optional<std::string> output, std::optional<std::int64_t> exit_code) const;

  const std::string turn_id_;
  std::size_t texts_ = 0;
  std::optional<std::string> text_id_;  ///< the message or reasoning being pieced together
  bool thinking_ = false;               ///< whether text_id_ is a reasoning
  std::string text_;
  std::map<std::string, OpenTool> open_;  ///< by tool call id
  std::vector<std::string> open_order_;
};

}  // namespace zorvane::provider::kimi
