/*
 * Turns the wire events of one Kimi turn into conversation item steps. At most one text item (an
 * agent message or a reasoning) is open at a time, and every ToolCall, ToolResult and StepBegin
 * closes it first, so the items come out in the order the model produced them. Open tool calls
 * live in a map keyed by call id, while open_order_ keeps their arrival order: ToolCallPart pieces
 * go to the newest open call, and finish() fails the rest in order. tool_item rebuilds a tool's
 * whole item from its name and gathered arguments each time it is reported, so started and
 * completed steps share one item id.
 */
#include "provider/kimi/items.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "runtime/json.hpp"
#include "runtime/lowercase.hpp"

namespace zorvane::provider::kimi {
namespace {

using conversation::ChangeKind;
using conversation::FileChange;
using conversation::ItemStep;
using conversation::ItemSteps;
using conversation::member;
using conversation::string_member;
using conversation::ToolStatus;

/// The arguments as given: the JSON they spell, else their text.
Json arguments_value(const std::string& text) {
  // Empty text reads as an empty object. Text that does not parse, such as a partial piece like
  // {"com, stays a JSON string, so callers can tell complete arguments by is_object().
  if (text.empty()) return Json::object();
  auto parsed = runtime::parse_json(text);
  if (parsed.ok()) return std::move(*parsed);
  return text;
}

/// The text of the first "brief" block of a tool result's "display", if any.
std::string display_brief(const Json& returned) {
  const Json* display = member(returned, "display");
  if (display == nullptr || !display->is_array()) return {};
  for (const Json& block : *display) {
    if (string_member(block, "type") == "brief") return string_member(block, "text");
  }
  return {};
}

/// The number after "exit code" in `message`, if any.
std::optional<std::int64_t> exit_code_in(const std::string& message) {
  const std::string lower = runtime::to_lower(message);
  const std::size_t at = lower.find("exit code");
  if (at == std::string::npos) return std::nullopt;
  // 9 is the length of "exit code". The colons and spaces after it are skipped, so "Exit code: 2"
  // leaves from on '2'; lowercasing lets any capitalisation match.
  std::size_t from = at + 9;
  while (from < lower.size() && (lower[from] == ':' || lower[from] == ' ')) ++from;
  std::int64_t code = 0;
  const auto [ptr, ec] = std::from_chars(lower.data() + from, lower.data() + lower.size(), code);
  // Text with no digits after the marker, e.g. "exit code: none", makes from_chars fail and gives
  // nullopt. A leading '-' is accepted, since the code is signed.
  if (ec != std::errc() || ptr == lower.data() + from) return std::nullopt;
  return code;
}

/// The changes a StrReplaceFile call makes: its "edit", one {"old", "new"} or a list of them.
std::vector<FileChange> replacements(const Json& arguments) {
  // Every edit appends its diff to one string, so a call with several edits gives a single Update
  // for the path. With no "edit" member the diff stays empty.
  const std::string path = string_member(arguments, "path");
  std::string diff;
  const Json* edit = member(arguments, "edit");
  const auto add = [&](const Json& one) {
    diff +=
        conversation::replacement_diff(path, string_member(one, "old"), string_member(one, "new"));
  };
  if (edit != nullptr && edit->is_array()) {
    for (const Json& one : *edit) add(one);
  } else if (edit != nullptr) {
    add(*edit);
  }
  return {{path, ChangeKind::Update, std::move(diff)}};
}

}  // namespace

// Moves the gathered text into the completed item, as a reasoning or a message according to
// thinking_. Resetting text_id_ makes the next ContentPart start a new id; with nothing open this
// does nothing.
void KimiItems::close_text(ItemSteps& steps) {
  if (!text_id_) return;
  steps.push_back(ItemStep::completed(
      thinking_ ? conversation::reasoning_item(*text_id_, std::move(text_))
                : conversation::agent_message_item(*text_id_, std::move(text_))));
  text_id_.reset();
  text_.clear();
}

ItemSteps KimiItems::event(const Json& params) {
  ItemSteps steps;
  const std::string type = string_member(params, "type");
  const Json* payload_ptr = member(params, "payload");
  // A missing payload reads as an empty object, so the lookups below find nothing instead of
  // reading a null.
  const Json payload = payload_ptr != nullptr ? *payload_ptr : Json::object();
  if (type == "ContentPart") {
    const std::string part = string_member(payload, "type");
    const bool think = part == "think";
    // Parts other than text and think produce no steps.
    if (part != "text" && !think) return steps;
    std::string piece = string_member(payload, think ? "think" : "text");
    // Switching between thinking and text ends the current item, so a think piece after message
    // text starts its own reasoning item.
    if (text_id_ && thinking_ != think) close_text(steps);
    if (!text_id_) {
      // One counter numbers both kinds within the turn, e.g. turn "t1" gives "t1:message-1" and
      // then "t1:reasoning-2".
      text_id_ = turn_id_ + ":" + (think ? "reasoning-" : "message-") + std::to_string(++texts_);
      thinking_ = think;
      // Only messages get a started step and text deltas; a reasoning appears only when it is
      // completed, carrying its whole text.
      if (!think) {
        steps.push_back(ItemStep::started(conversation::agent_message_item(*text_id_, "")));
      }
    }
    // The size check comes before appending, so the stored text can pass kMaxMessageText by one
    // piece and then stops growing. Deltas still carry every piece.
    if (text_.size() <= conversation::kMaxMessageText) text_ += piece;
    if (!think) steps.push_back(ItemStep::text_delta(*text_id_, std::move(piece)));
    return steps;
  }
  if (type == "ToolCall") {
    close_text(steps);
    const std::string call_id = string_member(payload, "id");
    // Calls with no id, or whose id is already open, are dropped, so a repeated ToolCall does not
    // restart its item.
    if (call_id.empty() || open_.contains(call_id)) return steps;
    const Json* function = member(payload, "function");
    OpenTool tool{turn_id_ + ":" + call_id,
                  function != nullptr ? string_member(*function, "name") : std::string(),
                  function != nullptr ? string_member(*function, "arguments") : std::string()};
    steps.push_back(
        ItemStep::started(tool_item(tool, ToolStatus::InProgress, std::nullopt, std::nullopt)));
    open_.emplace(call_id, std::move(tool));
    open_order_.push_back(call_id);
    return steps;
  }
  if (type == "ToolCallPart") {
    if (open_order_.empty()) return steps;
    // Pieces always extend the most recently opened call that is still open.
    OpenTool& tool = open_.at(open_order_.back());
    if (tool.arguments.size() <= conversation::kMaxMessageText) {
      tool.arguments += string_member(payload, "arguments_part");
    }
    // Once the pieces spell the whole arguments, the running item shows them (a command
    // waiting for its approval shows what it would run).
    if (arguments_value(tool.arguments).is_object()) {
      steps.push_back(
          ItemStep::started(tool_item(tool, ToolStatus::InProgress, std::nullopt, std::nullopt)));
    }
    return steps;
  }
  if (type == "ToolResult") {
    close_text(steps);
    const std::string call_id = string_member(payload, "tool_call_id");
    const auto open = open_.find(call_id);
    if (open == open_.end()) return steps;
    const Json* value = member(payload, "return_value");
    const Json returned = value != nullptr ? *value : Json::object();
    const Json* is_error = member(returned, "is_error");
    // Only a boolean true counts as an error; any other value of "is_error" reads as success.
    const bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    const Json* output = member(returned, "output");
    std::string text = output != nullptr ? conversation::result_text(*output, true) : "";
    const std::string message = string_member(returned, "message");
    if (text.empty()) text = message;
    // Success reports exit code 0. A failure reports the number found in its message, e.g. "failed
    // with exit code: 1" gives 1, or no code at all.
    std::optional<std::int64_t> exit_code = failed ? exit_code_in(message) : 0;
    // A call the user rejected says so in its brief: it was declined, not run and failed.
    const std::string brief = display_brief(returned);
    const bool declined = failed && brief.find("Rejected") != std::string::npos;
    if (declined) {
      text = brief;
      exit_code.reset();
    }
    const ToolStatus status = declined ? ToolStatus::Declined
                              : failed ? ToolStatus::Failed
                                       : ToolStatus::Completed;
    steps.push_back(ItemStep::completed(tool_item(open->second, status, text, exit_code)));
    open_.erase(open);
    // Removing the id from the order as well makes later ToolCallPart pieces go to the previous
    // open call.
    std::erase(open_order_, call_id);
    return steps;
  }
  // StepBegin only closes text; every other event type yields no steps.
  if (type == "StepBegin") close_text(steps);
  return steps;
}

Json KimiItems::tool_item(const OpenTool& tool, ToolStatus status,
                          std::optional<std::string> output,
                          std::optional<std::int64_t> exit_code) const {
  const Json arguments = arguments_value(tool.arguments);
  // Names compare in lower case, so "Shell" and "BASH" both become command executions.
  const std::string name = runtime::to_lower(tool.name);
  if (name == "shell" || name == "bash") {
    return conversation::command_execution_item(
        {tool.item_id, string_member(arguments, "command"), std::nullopt, status, std::move(output),
         status == ToolStatus::InProgress ? std::nullopt : exit_code});
  }
  if (name == "writefile") {
    return conversation::file_change_item(
        tool.item_id, status,
        {{string_member(arguments, "path"), ChangeKind::Add, string_member(arguments, "content")}});
  }
  if (name == "strreplacefile") {
    return conversation::file_change_item(tool.item_id, status, replacements(arguments));
  }
  std::optional<bool> success;
  // success stays empty while the call runs; Declined and Failed both map to false.
  if (status != ToolStatus::InProgress) success = status == ToolStatus::Completed;
  return conversation::dynamic_tool_call_item(
      {tool.item_id, tool.name, arguments, status, std::move(output), success});
}

ItemSteps KimiItems::finish() {
  ItemSteps steps;
  close_text(steps);
  // Calls never answered are completed as Failed, with no output, in the order they opened.
  for (const std::string& call_id : open_order_) {
    steps.push_back(ItemStep::completed(
        tool_item(open_.at(call_id), ToolStatus::Failed, std::nullopt, std::nullopt)));
  }
  open_.clear();
  open_order_.clear();
  return steps;
}

}  // namespace zorvane::provider::kimi
