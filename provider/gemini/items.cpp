/*
 * Reads gemini's stream-json stdout lines and turns them into item steps for the console.
 * message_id_ and message_text_ hold an agent message being built from "delta" pieces. A tool
 * line, a whole message, a "result" line or finish() completes that message, so text before and
 * after a tool becomes two items. open_ keeps started tools by tool_id until their "tool_result"
 * arrives, and open_order_ keeps the order they started in. "error" and "result" lines only set
 * failure_. finish() completes what is left, failing every tool still open.
 */
#include "provider/gemini/items.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::provider::gemini {
namespace {

using conversation::ChangeKind;
using conversation::ItemStep;
using conversation::ItemSteps;
using conversation::member;
using conversation::string_member;
using conversation::ToolStatus;

/// The message of an error object: its "message", else its JSON text.
std::string error_text(const Json* error) {
  // A missing or null error gives "", so callers keep the output or failure they already had.
  if (error == nullptr || error->is_null()) return {};
  if (error->is_string()) return error->get<std::string>();
  std::string message = string_member(*error, "message");
  // An object without a "message" is shown as JSON: {"code":3} gives the text {"code":3}.
  return message.empty() ? error->dump() : message;
}

}  // namespace

void GeminiItems::close_message(ItemSteps& steps) {
  if (!message_id_) return;
  steps.push_back(ItemStep::completed(
      conversation::agent_message_item(*message_id_, std::move(message_text_))));
  message_id_.reset();
  message_text_.clear();
}

ItemSteps GeminiItems::line(std::string_view stream, const Json* json) {
  ItemSteps steps;
  // Stderr lines and stdout lines that are not objects yield no steps.
  if (stream != "stdout" || json == nullptr || !json->is_object()) return steps;
  const std::string type = string_member(*json, "type");
  if (type == "message") {
    // Messages with any other role, such as the echoed user prompt, are skipped.
    if (string_member(*json, "role") != "assistant") return steps;
    std::string content = string_member(*json, "content");
    const Json* delta = member(*json, "delta");
    // When "delta" is missing, false or not a boolean, the line is a whole message. Any message
    // being pieced together is closed first, and this one gets its own number unless its content
    // is empty. In turn "t1" the second message is "t1:message-2".
    if (delta == nullptr || !delta->is_boolean() || !delta->get<bool>()) {
      close_message(steps);
      if (!content.empty()) {
        const std::string id = turn_id_ + ":message-" + std::to_string(++messages_);
        steps.push_back(ItemStep::completed(conversation::agent_message_item(id, content)));
      }
      return steps;
    }
    // The first piece opens the message with empty text; later pieces only add deltas.
    if (!message_id_) {
      message_id_ = turn_id_ + ":message-" + std::to_string(++messages_);
      steps.push_back(ItemStep::started(conversation::agent_message_item(*message_id_, "")));
    }
    // The text kept stops growing past the bound; the pieces still go out.
    if (message_text_.size() <= conversation::kMaxMessageText) message_text_ += content;
    steps.push_back(ItemStep::text_delta(*message_id_, std::move(content)));
    return steps;
  }
  if (type == "tool_use") {
    close_message(steps);
    const std::string tool_id = string_member(*json, "tool_id");
    // An empty tool_id, or one that is already open, is ignored so the started item never repeats.
    if (tool_id.empty() || open_.contains(tool_id)) return steps;
    const Json* parameters = member(*json, "parameters");
    OpenTool tool{turn_id_ + ":" + tool_id, string_member(*json, "tool_name"),
                  parameters != nullptr ? *parameters : Json::object()};
    steps.push_back(ItemStep::started(tool_item(tool, ToolStatus::InProgress, std::nullopt)));
    open_.emplace(tool_id, std::move(tool));
    // The map iterates by key, so start order is kept separately for finish().
    open_order_.push_back(tool_id);
    return steps;
  }
  if (type == "tool_result") {
    const std::string tool_id = string_member(*json, "tool_id");
    const auto open = open_.find(tool_id);
    // A result for an unknown tool, or one already finished, is dropped.
    if (open == open_.end()) return steps;
    const bool ok = string_member(*json, "status") == "success";
    std::optional<std::string> output;
    // Output is taken only when it is a string.
    if (const Json* text = member(*json, "output"); text != nullptr && text->is_string()) {
      output = text->get<std::string>();
    }
    // On failure a non-empty error text replaces the output.
    if (!ok) {
      const std::string why = error_text(member(*json, "error"));
      if (!why.empty()) output = why;
    }
    steps.push_back(ItemStep::completed(
        tool_item(open->second, ok ? ToolStatus::Completed : ToolStatus::Failed, output)));
    open_.erase(open);
    std::erase(open_order_, tool_id);
    return steps;
  }
  if (type == "error") {
    const std::string why = string_member(*json, "message");
    // A later error line overwrites an earlier one; no step is emitted.
    if (!why.empty()) failure_ = why;
    return steps;
  }
  if (type == "result") {
    // The "result" line closes the message but leaves open tools for finish().
    close_message(steps);
    if (string_member(*json, "status") == "error") {
      const std::string why = error_text(member(*json, "error"));
      if (!why.empty()) failure_ = why;
    }
  }
  return steps;
}

Json GeminiItems::tool_item(const OpenTool& tool, ToolStatus status,
                            std::optional<std::string> output) const {
  const Json& parameters = tool.parameters;
  // A shell command keeps "dir_path" as its cwd only when that path is non-empty.
  if (tool.name == "run_shell_command") {
    conversation::CommandExecution command{tool.item_id,      string_member(parameters, "command"),
                                           std::nullopt,      status,
                                           std::move(output), std::nullopt};
    const std::string dir = string_member(parameters, "dir_path");
    if (!dir.empty()) command.cwd = dir;
    return conversation::command_execution_item(std::move(command));
  }
  const std::string path = string_member(parameters, "file_path");
  // write_file is an added file with its full content; replace is an update whose diff is built
  // from the old and new strings. The path is "" when "file_path" is missing.
  if (tool.name == "write_file") {
    return conversation::file_change_item(
        tool.item_id, status, {{path, ChangeKind::Add, string_member(parameters, "content")}});
  }
  if (tool.name == "replace") {
    return conversation::file_change_item(
        tool.item_id, status,
        {{path, ChangeKind::Update,
          conversation::replacement_diff(path, string_member(parameters, "old_string"),
                                         string_member(parameters, "new_string"))}});
  }
  std::optional<bool> success;
  // success stays unset while the tool runs; otherwise it is true only for Completed.
  if (status != ToolStatus::InProgress) success = status == ToolStatus::Completed;
  return conversation::dynamic_tool_call_item(
      {tool.item_id, tool.name, parameters, status, std::move(output), success});
}

ItemSteps GeminiItems::finish() {
  ItemSteps steps;
  close_message(steps);
  // Walking open_order_ fails the leftover tools in the order they started.
  for (const std::string& tool_id : open_order_) {
    steps.push_back(
        ItemStep::completed(tool_item(open_.at(tool_id), ToolStatus::Failed, std::nullopt)));
  }
  // Both containers are cleared, so a second call to finish() emits nothing.
  open_.clear();
  open_order_.clear();
  return steps;
}

}  // namespace zorvane::provider::gemini
