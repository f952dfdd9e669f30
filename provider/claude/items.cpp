/*
 * Translates each Claude stream-json line into item steps. Text and thinking blocks become
 * completed items at once. Each tool_use opens a tool keyed by its id, and a matching tool_result
 * completes that tool with a status. System lines record the working directory and the ids of
 * refused tools, and a failing result line records the failure reason. finish() fails whatever
 * tools are still open, in the order they started.
 */
#include "provider/claude/items.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace zorvane::provider::claude {
namespace {

using conversation::ChangeKind;
using conversation::FileChange;
using conversation::ItemStep;
using conversation::ItemSteps;
using conversation::member;
using conversation::string_member;
using conversation::ToolStatus;

enum class ToolKind { Command, File, Other };

// Only these exact names pick a special kind; any other name, including an empty one, becomes a
// dynamic tool call.
ToolKind kind_of(const std::string& name) {
  if (name == "Bash") return ToolKind::Command;
  if (name == "Write" || name == "Edit" || name == "MultiEdit") return ToolKind::File;
  return ToolKind::Other;
}

bool is_true(const Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

/// The changes a file tool's input announces.
std::vector<FileChange> announced_changes(const std::string& name, const Json& input) {
  const std::string path = string_member(input, "file_path");
  // Write announces its whole new content as the diff of an added file.
  if (name == "Write") return {{path, ChangeKind::Add, string_member(input, "content")}};
  std::string diff;
  if (name == "MultiEdit") {
    // The replacement diff of each edit is concatenated in order; a missing or non-array "edits"
    // leaves the diff empty.
    if (const Json* edits = member(input, "edits"); edits != nullptr && edits->is_array()) {
      for (const Json& edit : *edits) {
        diff += conversation::replacement_diff(path, string_member(edit, "old_string"),
                                               string_member(edit, "new_string"));
      }
    }
  } else {
    diff = conversation::replacement_diff(path, string_member(input, "old_string"),
                                          string_member(input, "new_string"));
  }
  // Both paths return exactly one change, which tool_item relies on when it indexes changes[0].
  return {{path, ChangeKind::Update, std::move(diff)}};
}

/// "Exit code N" on the first line of a failed Bash result: N and the lines after it.
std::optional<std::pair<std::int64_t, std::string>> exit_code_of(const std::string& text) {
  constexpr std::string_view kPrefix = "Exit code ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::size_t end = text.find('\n');
  // The number runs from after the prefix to the first newline, or to the end. Example: "Exit code
  // 2\nboom" has its newline at 11, so the length is 11 - 10 = 1, the number is "2", and the
  // result is {2, "boom"}.
  const std::string_view number = std::string_view(text).substr(
      kPrefix.size(), end == std::string::npos ? std::string_view::npos : end - kPrefix.size());
  std::int64_t code = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
  // Text after the digits, or an empty or non-numeric number, rejects the whole line; "Exit code 2
  // (signal)" gives nullopt.
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return std::pair{code, end == std::string::npos ? std::string() : text.substr(end + 1)};
}

/// Whether the line's "tool_result_meta" says claude did not run tool use `id`.
bool refused_in_meta(const Json& line, const std::string& id) {
  const Json* meta = member(line, "tool_result_meta");
  if (meta == nullptr || !meta->is_array()) return false;
  for (const Json& entry : *meta) {
    // Entries for other tool uses are skipped; either a user rejection or a "reject" permission
    // decision counts as refused.
    if (string_member(entry, "id") != id) continue;
    if (string_member(entry, "non_execution_kind") == "user-rejected") return true;
    const Json* decision = member(entry, "permission_decision");
    if (decision != nullptr && string_member(*decision, "decision") == "reject") return true;
  }
  return false;
}

}  // namespace

std::string ClaudeItems::next_id() {
  // Ids are the turn id plus a counter starting at 1, such as "t1:1" then "t1:2"; tool items use
  // their tool_use id instead.
  return turn_id_ + ":" + std::to_string(++blocks_);
}

ItemSteps ClaudeItems::line(std::string_view stream, const Json* json) {
  // Only JSON objects from stdout are read; stderr lines and non-JSON lines yield nothing.
  if (stream != "stdout" || json == nullptr || !json->is_object()) return {};
  const Json* parent = member(*json, "parent_tool_use_id");
  // A non-null parent id marks a subagent's line, which is skipped; an explicit null counts as top
  // level.
  if (parent != nullptr && !parent->is_null()) return {};
  const std::string type = string_member(*json, "type");
  if (type == "system") {
    const std::string subtype = string_member(*json, "subtype");
    if (subtype == "init") {
      // This cwd becomes the working directory of every command item built afterwards.
      if (const Json* cwd = member(*json, "cwd"); cwd != nullptr && cwd->is_string()) cwd_ = *cwd;
    } else if (subtype == "permission_denied") {
      // Recorded so that the later tool_result of this id is marked Declined, even if claude
      // reports it as an error.
      declined_.insert(string_member(*json, "tool_use_id"));
    }
    return {};
  }
  if (type == "assistant") {
    if (const Json* message = member(*json, "message")) return assistant(*message);
    return {};
  }
  if (type == "user") return tool_results(*json);
  if (type == "result" && is_true(member(*json, "is_error"))) {
    std::string reason = string_member(*json, "result");
    // The result text is preferred, then the subtype; when both are empty, any earlier failure is
    // kept.
    if (reason.empty()) reason = string_member(*json, "subtype");
    if (!reason.empty()) failure_ = std::move(reason);
  }
  return {};
}

ItemSteps ClaudeItems::assistant(const Json& message) {
  ItemSteps steps;
  const Json* content = member(message, "content");
  if (content == nullptr || !content->is_array()) return steps;
  for (const Json& block : *content) {
    const std::string type = string_member(block, "type");
    if (type == "text") {
      std::string text = string_member(block, "text");
      if (!text.empty()) {
        steps.push_back(ItemStep::completed(conversation::agent_message_item(next_id(), text)));
      }
    } else if (type == "thinking") {
      std::string text = string_member(block, "thinking");
      if (!text.empty()) {
        steps.push_back(ItemStep::completed(conversation::reasoning_item(next_id(), text)));
      }
    } else if (type == "tool_use") {
      const std::string use_id = string_member(block, "id");
      // A tool_use with no id, or one that is already open, is ignored, so a repeated block does
      // not start the tool twice.
      if (use_id.empty() || open_.contains(use_id)) continue;
      const Json* input = member(block, "input");
      OpenTool tool{turn_id_ + ":" + use_id, string_member(block, "name"),
                    input != nullptr ? *input : Json::object()};
      steps.push_back(ItemStep::started(tool_item(tool, ToolStatus::InProgress, nullptr, nullptr)));
      open_.emplace(use_id, std::move(tool));
      open_order_.push_back(use_id);
    }
  }
  return steps;
}

ItemSteps ClaudeItems::tool_results(const Json& line) {
  ItemSteps steps;
  const Json* message = member(line, "message");
  const Json* content = message != nullptr ? member(*message, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return steps;
  // The line-level tool_use_result is passed with every tool_result block of this line.
  const Json* structured = member(line, "tool_use_result");
  for (const Json& block : *content) {
    if (string_member(block, "type") != "tool_result") continue;
    const std::string use_id = string_member(block, "tool_use_id");
    const auto open = open_.find(use_id);
    // Results for unknown or already completed ids are dropped.
    if (open == open_.end()) continue;
    ToolStatus status = ToolStatus::Completed;
    // Declined takes precedence over Failed.
    if (declined_.contains(use_id) || refused_in_meta(line, use_id)) {
      status = ToolStatus::Declined;
    } else if (is_true(member(block, "is_error"))) {
      status = ToolStatus::Failed;
    }
    steps.push_back(ItemStep::completed(tool_item(open->second, status, &block, structured)));
    open_.erase(open);
    // open_order_ is kept in step with open_, so finish() sees only tools that are still open.
    std::erase(open_order_, use_id);
  }
  return steps;
}

Json ClaudeItems::tool_item(const OpenTool& tool, ToolStatus status, const Json* result,
                            const Json* structured) const {
  std::optional<std::string> output;
  if (result != nullptr) {
    const Json* content = member(*result, "content");
    // Output exists only once the tool has ended; a result without content gives an empty string
    // rather than none.
    output = content != nullptr ? conversation::result_text(*content, true) : std::string();
  }
  switch (kind_of(tool.name)) {
    case ToolKind::Command: {
      conversation::CommandExecution command{
          tool.item_id, string_member(tool.input, "command"), cwd_, status, std::move(output),
          std::nullopt};
      // A completed command gets exit code 0. A failed one takes the code and the remaining text
      // from an "Exit code N" first line; otherwise it keeps the whole output and no code.
      if (status == ToolStatus::Completed) command.exit_code = 0;
      if (status == ToolStatus::Failed && command.output) {
        if (auto code = exit_code_of(*command.output)) {
          command.exit_code = code->first;
          command.output = std::move(code->second);
        }
      }
      return conversation::command_execution_item(std::move(command));
    }
    case ToolKind::File: {
      std::vector<FileChange> changes = announced_changes(tool.name, tool.input);
      // Only a completed file tool with an object tool_use_result refines the announced change.
      // Its structuredPatch diff replaces the announced diff when non-empty, and its type can
      // switch between Add and Update.
      if (status == ToolStatus::Completed && structured != nullptr && structured->is_object()) {
        const std::string path = string_member(*structured, "filePath");
        const Json* hunks = member(*structured, "structuredPatch");
        std::string diff = hunks != nullptr ? conversation::hunks_diff(
                                                  path.empty() ? changes[0].path : path, *hunks)
                                            : std::string();
        if (!diff.empty()) changes[0].diff = std::move(diff);
        const std::string kind = string_member(*structured, "type");
        if (kind == "create") changes[0].kind = ChangeKind::Add;
        if (kind == "update") changes[0].kind = ChangeKind::Update;
      }
      return conversation::file_change_item(tool.item_id, status, std::move(changes));
    }
    case ToolKind::Other:
      break;
  }
  std::optional<bool> success;
  // success stays unset while the tool is in progress; it is true only for Completed and false for
  // Failed and Declined.
  if (status != ToolStatus::InProgress) success = status == ToolStatus::Completed;
  return conversation::dynamic_tool_call_item(
      {tool.item_id, tool.name, tool.input, status, std::move(output), success});
}

ItemSteps ClaudeItems::finish() {
  ItemSteps steps;
  // Tools never answered are completed as Failed with no output, in start order. The open state is
  // then cleared, so a second finish() yields nothing.
  for (const std::string& use_id : open_order_) {
    steps.push_back(
        ItemStep::completed(tool_item(open_.at(use_id), ToolStatus::Failed, nullptr, nullptr)));
  }
  open_.clear();
  open_order_.clear();
  return steps;
}

}  // namespace zorvane::provider::claude
