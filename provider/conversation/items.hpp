#pragma once

// The items of a conversation as the console draws them: a subset of the Codex app-server's
// thread items ("userMessage", "agentMessage", "reasoning", "commandExecution", "fileChange",
// "dynamicToolCall"), the notifications that carry them ("item/started",
// "item/agentMessage/delta", "item/completed"), and the end of a turn in the console's words.
// Every text an item carries is bounded, so that no provider output can make an item, or the
// transcript that keeps it, grow without limit. Everything here is a pure function.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"

namespace zorvane::provider::conversation {

/// The most bytes of a tool's output or a diff that an item keeps.
inline constexpr std::size_t kMaxToolText = 64 * 1024;
/// The most bytes of a prompt, an agent message or a reasoning text that an item keeps.
inline constexpr std::size_t kMaxMessageText = 256 * 1024;
/// The most bytes of any one string inside a tool's arguments.
inline constexpr std::size_t kMaxArgumentText = 16 * 1024;

/// `text` cut at a character boundary to at most `limit` bytes, followed by a line saying how
/// many bytes were left out; unchanged when it fits.
std::string bound_text(std::string text, std::size_t limit);

/// `value` with every string in it bounded by bound_text.
Json bound_strings(Json value, std::size_t limit);

/// How a tool use stands.
enum class ToolStatus { InProgress, Completed, Failed, Declined };

/// {"type": "userMessage", "id", "content": [{"type": "text", "text"}]}.
Json user_message_item(std::string_view id, std::string text);

/// {"type": "agentMessage", "id", "text"}: Markdown text of the assistant.
Json agent_message_item(std::string_view id, std::string text);

/// {"type": "reasoning", "id", "summary": [], "content": [text]}.
Json reasoning_item(std::string_view id, std::string text);

/// A shell command the assistant ran.
struct CommandExecution {
  std::string id;
  std::string command;
  std::optional<std::string> cwd;
  ToolStatus status = ToolStatus::InProgress;
  std::optional<std::string> output;
  std::optional<std::int64_t> exit_code;
};

/// {"type": "commandExecution", "id", "command", "cwd" (when known), "status",
/// "aggregatedOutput", "exitCode"}.
Json command_execution_item(CommandExecution command);

enum class ChangeKind { Add, Delete, Update };

/// One file of a file change: a unified diff when the provider gives one, else the new
/// content, else "".
struct FileChange {
  std::string path;
  ChangeKind kind = ChangeKind::Update;
  std::string diff;
};

/// {"type": "fileChange", "id", "status", "changes": [{"path", "kind": {"type"}, "diff"}]}.
Json file_change_item(std::string_view id, ToolStatus status, std::vector<FileChange> changes);

/// Any other tool use.
struct ToolCall {
  std::string id;
  std::string tool;
  Json arguments;  ///< the tool's input as given
  ToolStatus status = ToolStatus::InProgress;
  std::optional<std::string> output;  ///< what the tool gave back, as text
  std::optional<bool> success;
};

/// {"type": "dynamicToolCall", "id", "tool", "arguments", "status", "contentItems":
/// [{"type": "inputText", "text"}] or null, "success"}; a declined call counts as failed.
Json dynamic_tool_call_item(ToolCall call);

/// A unified diff replacing `old_text` by `new_text` in `path`, as one hunk without line
/// numbers.
std::string replacement_diff(std::string_view path, std::string_view old_text,
                             std::string_view new_text);

/// A unified diff of hunks given as {"oldStart", "oldLines", "newStart", "newLines", "lines"}
/// objects (lines with their "+", "-" or " " prefix); empty when no hunk is usable.
std::string hunks_diff(std::string_view path, const Json& hunks);

/// One step of the items of a turn, as a provider's translator reports it.
struct ItemStep {
  enum class Kind { Started, Delta, Completed };
  Kind kind = Kind::Completed;
  Json item;            ///< Started, Completed: the item
  std::string item_id;  ///< Delta: the agent message the text belongs to
  std::string delta;    ///< Delta: the next piece of its text

  static ItemStep started(Json item) { return {Kind::Started, std::move(item), {}, {}}; }
  static ItemStep completed(Json item) { return {Kind::Completed, std::move(item), {}, {}}; }
  static ItemStep text_delta(std::string item_id, std::string delta) {
    return {Kind::Delta, nullptr, std::move(item_id), std::move(delta)};
  }
};

using ItemSteps = std::vector<ItemStep>;

/// The notification of a step: "item/started" or "item/completed" with {"item"}, or
/// "item/agentMessage/delta" with {"itemId", "delta"}; params also carry "threadId" and
/// "turnId".
Json item_notification(std::string_view thread_id, std::string_view turn_id, const ItemStep& step);

/// The console's status of a turn that runs.
inline constexpr std::string_view kTurnInProgress = "inProgress";

/// How a turn ended: "completed", "interrupted" or "failed" with a readable reason.
struct TurnOutcome {
  std::string status;
  std::optional<std::string> error;
};

/// The outcome a provider's status text means: "exit status: 0", a 2xx HTTP status and
/// "finished" are completed; "interrupted" and "cancelled" interrupted; anything else failed,
/// its reason in words ("exit status: 1" is "the CLI exited with status 1", "spawn error: E"
/// and "error: E" are E). `detail`, the provider's own account of a failure, replaces the
/// reason when given.
TurnOutcome turn_outcome(std::string_view status,
                         const std::optional<std::string>& detail = std::nullopt);

/// {"id", "status", "error": {"message"} or null}.
Json turn_object(std::string_view turn_id, const TurnOutcome& outcome);

/// The member `key` of an object, or nullptr.
const Json* member(const Json& value, std::string_view key);

/// The member `key` when it is a string, else "".
std::string string_member(const Json& value, std::string_view key);

/// The text a tool result carries: a string as it is, the "text" of every text block of an
/// array joined by line feeds, anything else "" (or its JSON text, when `json_fallback`).
std::string result_text(const Json& content, bool json_fallback = false);

}  // namespace zorvane::provider::conversation
