/*
 * Turns OpenCode's message and part JSON into conversation items. part_item maps one text,
 * reasoning or tool part; OpenCodeItems follows a running turn through stream events;
 * history_turns rebuilds turns from a session's stored messages. From "message.updated"
 * OpenCodeItems learns which messages are prompts, their parents and cwds, so that parts answering
 * another prompt are dropped. A part opens when it starts, grows with deltas and completes once:
 * done_ stops it from completing twice, and order_ keeps the still-open ones in arrival order for
 * finish to close.
 */
#include "provider/opencode/items.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::provider::opencode {
namespace {

using conversation::ChangeKind;
using conversation::ItemStep;
using conversation::ItemSteps;
using conversation::member;
using conversation::string_member;
using conversation::ToolStatus;

// Returns a static empty object for a missing or non-object member, so chained lookups stay valid
// and give empty strings.
const Json& object_member(const Json& value, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* found = member(value, key);
  return found != nullptr && found->is_object() ? *found : kEmpty;
}

bool is_true(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

// Any status other than "completed" or "error", or none at all, counts as in progress.
ToolStatus tool_status(const Json& state) {
  const std::string status = string_member(state, "status");
  if (status == "completed") return ToolStatus::Completed;
  if (status == "error") {
    return string_member(state, "error").find("rejected permission") != std::string::npos
               ? ToolStatus::Declined
               : ToolStatus::Failed;
  }
  return ToolStatus::InProgress;
}

Json tool_item(const Json& part, const std::optional<std::string>& cwd) {
  const std::string id = string_member(part, "id");
  const std::string tool = string_member(part, "tool");
  const Json& state = object_member(part, "state");
  const Json& input = object_member(state, "input");
  const Json& metadata = object_member(state, "metadata");
  const ToolStatus status = tool_status(state);
  std::optional<std::string> output;
  // Output prefers the final state output, then the metadata output; a failed or declined call
  // shows its error text instead when there is one.
  if (const Json* text = member(state, "output"); text != nullptr && text->is_string()) {
    output = text->get<std::string>();
  } else if (const Json* live = member(metadata, "output"); live != nullptr && live->is_string()) {
    output = live->get<std::string>();
  }
  if (status == ToolStatus::Failed || status == ToolStatus::Declined) {
    const std::string error = string_member(state, "error");
    if (!error.empty()) output = error;
  }
  if (tool == "bash") {
    conversation::CommandExecution command{
        id, string_member(input, "command"), cwd, status, std::move(output), std::nullopt};
    // The exit code is taken only when the metadata gives it as an integer.
    if (const Json* code = member(metadata, "exit"); code != nullptr && code->is_number_integer()) {
      command.exit_code = code->get<std::int64_t>();
    }
    return conversation::command_execution_item(std::move(command));
  }
  const std::string path = string_member(input, "filePath");
  const std::string diff = string_member(metadata, "diff");
  // A write without a diff shows the whole written content as its change.
  if (tool == "write") {
    return conversation::file_change_item(
        id, status,
        {{path, ChangeKind::Add, diff.empty() ? string_member(input, "content") : diff}});
  }
  // An edit without a diff gets one built from its old and new strings.
  if (tool == "edit") {
    return conversation::file_change_item(
        id, status,
        {{path, ChangeKind::Update,
          diff.empty() ? conversation::replacement_diff(path, string_member(input, "oldString"),
                                                        string_member(input, "newString"))
                       : diff}});
  }
  // success stays unset while the call runs, and is true only for a completed one.
  std::optional<bool> success;
  if (status != ToolStatus::InProgress) success = status == ToolStatus::Completed;
  return conversation::dynamic_tool_call_item(
      {id, tool, input, status, std::move(output), success});
}

/// The text of a user message's parts: its text parts that are not synthetic, joined.
std::string prompt_text(const Json& parts) {
  std::string text;
  // For example text parts "a" and "b" and a synthetic text part "c" give "a\nb".
  if (!parts.is_array()) return text;
  for (const Json& part : parts) {
    if (string_member(part, "type") != "text" || is_true(part, "synthetic")) continue;
    if (!text.empty()) text += '\n';
    text += string_member(part, "text");
  }
  return text;
}

std::optional<std::string> cwd_of_info(const Json& info) {
  std::string cwd = string_member(object_member(info, "path"), "cwd");
  if (cwd.empty()) return std::nullopt;
  return cwd;
}

/// How an assistant message's info says it ended: nullopt when it did without error.
std::optional<conversation::TurnOutcome> ended_badly(const Json& info) {
  // An aborted message means interrupted; otherwise the message comes from error.data.message,
  // then error.message, then the name, then the whole error dumped.
  const Json* error = member(info, "error");
  if (error != nullptr && error->is_object()) {
    const std::string name = string_member(*error, "name");
    if (name == "MessageAbortedError") return conversation::TurnOutcome{"interrupted", {}};
    std::string message = string_member(object_member(*error, "data"), "message");
    if (message.empty()) message = string_member(*error, "message");
    if (message.empty()) message = name.empty() ? error->dump() : name;
    return conversation::TurnOutcome{"failed", message};
  }
  // With no error and no completion time the message is still running.
  if (!member(object_member(info, "time"), "completed")) {
    return conversation::TurnOutcome{std::string(conversation::kTurnInProgress), {}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> part_item(const Json& part, const std::optional<std::string>& cwd) {
  const std::string type = string_member(part, "type");
  const std::string id = string_member(part, "id");
  // Parts without an id give no item, as do synthetic or ignored text parts and parts of any other
  // type.
  if (id.empty()) return std::nullopt;
  if (type == "text") {
    if (is_true(part, "synthetic") || is_true(part, "ignored")) return std::nullopt;
    return conversation::agent_message_item(id, string_member(part, "text"));
  }
  if (type == "reasoning") return conversation::reasoning_item(id, string_member(part, "text"));
  if (type == "tool") return tool_item(part, cwd);
  return std::nullopt;
}

bool OpenCodeItems::ours(const std::string& message_id) const {
  // Prompts are never ours; a message of unknown parent, or any message before a prompt is known,
  // is; otherwise only replies to the turn's own prompt.
  if (user_messages_.contains(message_id)) return false;
  const auto parent = parents_.find(message_id);
  return parent == parents_.end() || !user_message_ || parent->second == *user_message_;
}

std::optional<std::string> OpenCodeItems::cwd_of(const std::string& message_id) const {
  const auto found = cwds_.find(message_id);
  if (found == cwds_.end()) return std::nullopt;
  return found->second;
}

void OpenCodeItems::complete(ItemSteps& steps, const std::string& part_id, Json item) {
  // insert fails for an id already done, so a part completes once; removing it from open_ and
  // order_ keeps finish from closing it again.
  if (!done_.insert(part_id).second) return;
  open_.erase(part_id);
  std::erase(order_, part_id);
  steps.push_back(ItemStep::completed(std::move(item)));
}

ItemSteps OpenCodeItems::event(const Json& event) {
  ItemSteps steps;
  const std::string type = string_member(event, "type");
  const Json& properties = object_member(event, "properties");
  if (type == "message.updated") {
    const Json& info = object_member(properties, "info");
    const std::string id = string_member(info, "id");
    if (id.empty()) return steps;
    if (string_member(info, "role") == "user") {
      user_messages_.insert(id);
      // Only the first prompt seen becomes the turn's own; later ones stay in user_messages_ so
      // their messages are excluded.
      if (!user_message_) user_message_ = id;
    } else {
      const std::string parent = string_member(info, "parentID");
      if (!parent.empty()) parents_[id] = parent;
      if (auto cwd = cwd_of_info(info)) cwds_[id] = *cwd;
    }
    return steps;
  }
  if (type == "message.part.delta") {
    const std::string part_id = string_member(properties, "partID");
    const auto open = open_.find(part_id);
    // Deltas only extend open parts, and only their text field.
    if (open == open_.end() || string_member(properties, "field") != "text") return steps;
    std::string delta = string_member(properties, "delta");
    // The size is checked before appending, so the text stops growing once it passes
    // kMaxMessageText, overshooting by at most one delta.
    if (open->second.text.size() <= conversation::kMaxMessageText) open->second.text += delta;
    // Reasoning text accumulates without steps; only text parts stream deltas.
    if (open->second.type == "text")
      steps.push_back(ItemStep::text_delta(part_id, std::move(delta)));
    return steps;
  }
  if (type != "message.part.updated") return steps;
  const Json& part = object_member(properties, "part");
  const std::string part_id = string_member(part, "id");
  const std::string message_id = string_member(part, "messageID");
  if (part_id.empty() || done_.contains(part_id) || !ours(message_id)) return steps;
  std::optional<Json> item = part_item(part, cwd_of(message_id));
  if (!item) return steps;
  const std::string part_type = string_member(part, "type");
  if (part_type == "tool") {
    // A pending call has no input yet: it starts once it runs.
    const Json& state = object_member(part, "state");
    // A pending tool call is neither started nor opened; it is picked up by a later update.
    if (string_member(state, "status") == "pending") return steps;
    // A call already in a final state completes directly, even with no started step before it; a
    // running one starts once, and later running updates only refresh the stored part that finish
    // uses.
    if (tool_status(state) != ToolStatus::InProgress) {
      complete(steps, part_id, std::move(*item));
    } else if (!open_.contains(part_id)) {
      open_.emplace(part_id, OpenPart{part_type, {}, part});
      order_.push_back(part_id);
      steps.push_back(ItemStep::started(std::move(*item)));
    } else {
      open_.at(part_id).part = part;
    }
    return steps;
  }
  // A text or reasoning part with an end time is complete.
  const bool ended = member(object_member(part, "time"), "end") != nullptr;
  if (ended) {
    complete(steps, part_id, std::move(*item));
    return steps;
  }
  const std::string text = string_member(part, "text");
  auto open = open_.find(part_id);
  if (open == open_.end()) {
    // Reasoning parts open silently; only text parts announce a started item.
    open = open_.emplace(part_id, OpenPart{part_type, text, part}).first;
    order_.push_back(part_id);
    if (part_type == "text") steps.push_back(ItemStep::started(std::move(*item)));
  } else {
    open->second.part = part;
  }
  const Json* delta = member(properties, "delta");
  if (delta != nullptr && delta->is_string()) {
    if (part_type == "text")
      steps.push_back(ItemStep::text_delta(part_id, delta->get<std::string>()));
    // The full text an update carries replaces what the deltas built.
    if (!text.empty()) open->second.text = text;
  }
  return steps;
}

ItemSteps OpenCodeItems::finish(const Json& messages) {
  ItemSteps steps;
  if (messages.is_array()) {
    // The turn's messages: those answering its prompt, or, when the prompt is not known, those
    // after the last user message.
    std::size_t from = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Json& info = object_member(messages[i], "info");
      if (string_member(info, "role") == "user" &&
          (!user_message_ || string_member(info, "id") == *user_message_)) {
        from = i + 1;
      }
    }
    for (std::size_t i = from; i < messages.size(); ++i) {
      const Json& info = object_member(messages[i], "info");
      // The turn's messages end at the next prompt.
      if (string_member(info, "role") == "user") break;
      const Json* parts = member(messages[i], "parts");
      if (parts == nullptr || !parts->is_array()) continue;
      for (const Json& part : *parts) {
        std::optional<Json> item = part_item(part, cwd_of_info(info));
        if (!item) continue;
        // A stored item still in progress when the turn ends is recorded as failed.
        if (item->value("status", "") == conversation::kTurnInProgress) {
          (*item)["status"] = "failed";
        }
        complete(steps, string_member(part, "id"), std::move(*item));
      }
    }
  }
  // A copy, because complete erases from order_ while the loop runs.
  const std::vector<std::string> left = order_;
  for (const std::string& part_id : left) {
    OpenPart& open = open_.at(part_id);
    Json item;
    if (open.type == "text") {
      item = conversation::agent_message_item(part_id, open.text);
    } else if (open.type == "reasoning") {
      item = conversation::reasoning_item(part_id, open.text);
    } else {
      // A tool part left open is mapped again from its last stored part and marked failed, with
      // success false where the item has it.
      item = *part_item(open.part, cwd_of(string_member(open.part, "messageID")));
      item["status"] = "failed";
      if (item.contains("success")) item["success"] = false;
    }
    complete(steps, part_id, std::move(item));
  }
  return steps;
}

Json history_turns(const Json& messages) {
  Json turns = Json::array();
  if (!messages.is_array()) return turns;
  // Each prompt starts a turn that is completed with its prompt item; replies before the first
  // prompt are skipped, later replies add their parts to the last turn.
  for (const Json& message : messages) {
    const Json& info = object_member(message, "info");
    const Json* parts = member(message, "parts");
    if (string_member(info, "role") == "user") {
      const std::string id = string_member(info, "id");
      Json turn = conversation::turn_object(id, {"completed", std::nullopt});
      turn["items"] = Json::array(
          {conversation::user_message_item(id, prompt_text(parts != nullptr ? *parts : Json()))});
      turns.push_back(std::move(turn));
      continue;
    }
    if (turns.empty()) continue;
    Json& turn = turns.back();
    if (parts != nullptr && parts->is_array()) {
      for (const Json& part : *parts) {
        if (std::optional<Json> item = part_item(part, cwd_of_info(info))) {
          turn["items"].push_back(std::move(*item));
        }
      }
    }
    // An interrupted, failed or unfinished reply rebuilds the turn with that status and keeps its
    // items; a later good reply only lifts an in-progress status, so a failure stays.
    if (auto outcome = ended_badly(info)) {
      Json items = std::move(turn["items"]);
      turn = conversation::turn_object(string_member(turn, "id"), *outcome);
      turn["items"] = std::move(items);
    } else if (turn["status"] == conversation::kTurnInProgress) {
      // A later message of the turn completed it.
      turn["status"] = "completed";
    }
  }
  return turns;
}

}  // namespace zorvane::provider::opencode
