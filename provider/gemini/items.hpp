#pragma once

// The Gemini CLI's stream-json output read as the console's items. gemini prints "init", the
// user's "message", the assistant's "message" lines (pieces of its text when "delta" is true),
// "tool_use" and "tool_result" lines for each tool, and a final "result". Pieces of text make
// one agent message until a tool or the end comes; run_shell_command becomes a command
// execution, write_file and replace a file change, any other tool a dynamic tool call.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "provider/conversation/process_client.hpp"

namespace zorvane::provider::gemini {

class GeminiItems final : public conversation::OutputTranslator {
 public:
  /// The items of turn `turn_id`; their ids start with the turn id.
  explicit GeminiItems(std::string turn_id) : turn_id_(std::move(turn_id)) {}

  conversation::ItemSteps line(std::string_view stream, const Json* json) override;
  conversation::ItemSteps finish() override;
  /// The error the "result" (or an "error" line) reported.
  std::optional<std::string> failure() const override { return failure_; }

 private:
  struct OpenTool {
    std::string item_id;
    std::string name;
    Json parameters;
  };

  /// Completes the agent message being pieced together, if any.
  void close_message(conversation::ItemSteps& steps);
  Json tool_item(const OpenTool& tool, conversation::ToolStatus status,
                 std::optional<std::string> output) const;

  const std::string turn_id_;
  std::size_t messages_ = 0;
  std::optional<std::string> message_id_;  ///< the agent message being pieced together
  std::string message_text_;
  std::map<std::string, OpenTool> open_;  ///< by tool_id
  std::vector<std::string> open_order_;
  std::optional<std::string> failure_;
};

}  // namespace zorvane::provider::gemini
