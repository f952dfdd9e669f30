/*
 * Builds the Json items and notifications for a conversation, plus diff texts and turn outcomes,
 * all as pure functions with no shared state. Every free text an item builder stores goes through
 * bound_text with one of the size limits; tool arguments go through bound_strings.
 * replacement_diff and hunks_diff produce unified diff strings for FileChange. turn_outcome maps a
 * provider's status text to a console status and reason, and turn_object wraps that outcome for
 * the wire.
 */
#include "provider/conversation/items.hpp"

#include <utility>

namespace zorvane::provider::conversation {
namespace {

std::string_view status_name(ToolStatus status) {
  switch (status) {
    case ToolStatus::InProgress:
      return "inProgress";
    case ToolStatus::Completed:
      return "completed";
    case ToolStatus::Failed:
      return "failed";
    case ToolStatus::Declined:
      return "declined";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it reads as "failed".
  return "failed";
}

std::string_view kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Add:
      return "add";
    case ChangeKind::Delete:
      return "delete";
    case ChangeKind::Update:
      return "update";
  }
  // Same fallback for an out-of-range kind: "update".
  return "update";
}

Json optional_text(const std::optional<std::string>& text, std::size_t limit) {
  // An absent text becomes JSON null rather than "", so a missing output stays distinguishable
  // from an empty one.
  if (!text) return nullptr;
  return bound_text(*text, limit);
}

/// Appends `text` line by line, each line after `prefix`.
void prefixed_lines(std::string& out, std::string_view text, char prefix) {
  // Empty text adds no line, so an added file's replacement_diff has "+" lines only.
  if (text.empty()) return;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Stops after a trailing line feed without emitting an empty last line. "a\nb\n" gives "-a",
    // "-b", while "a\n\nb" keeps the inner empty line as "-".
    if (end == std::string_view::npos && line.empty()) break;
    out += prefix;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
}

std::string diff_header(std::string_view path) {
  std::string out = "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += '\n';
  return out;
}

std::int64_t integer_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  // Missing or non-integer members read as 0, so a hunk without numbers gets the header "@@ -0,0
  // +0,0 @@".
  return found != nullptr && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

}  // namespace

std::string bound_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Since size > limit here, text[cut] is a valid index. Example: limit 5 and bytes a b c d C3 A9
  // x. text[5] is A9, a continuation byte, so cut becomes 4, the C3 lead byte. That leaves 3 bytes
  // out: "abcd\n… (3 more bytes not shown)". The note makes the result longer than limit.
  std::size_t cut = limit;
  // Back to the first byte of a character (UTF-8 continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += "\n… (" + std::to_string(left_out) + " more bytes not shown)";
  return text;
}

Json bound_strings(Json value, std::size_t limit) {
  if (value.is_string()) return bound_text(value.get<std::string>(), limit);
  if (value.is_array() || value.is_object()) {
    // Recurses into arrays and objects; numbers, booleans and null pass through unchanged.
    for (Json& inner : value) inner = bound_strings(std::move(inner), limit);
  }
  return value;
}

Json user_message_item(std::string_view id, std::string text) {
  return Json{
      {"content",
       Json::array({{{"text", bound_text(std::move(text), kMaxMessageText)}, {"type", "text"}}})},
      {"id", id},
      {"type", "userMessage"}};
}

Json agent_message_item(std::string_view id, std::string text) {
  return Json{
      {"id", id}, {"text", bound_text(std::move(text), kMaxMessageText)}, {"type", "agentMessage"}};
}

Json reasoning_item(std::string_view id, std::string text) {
  return Json{{"content", Json::array({bound_text(std::move(text), kMaxMessageText)})},
              {"id", id},
              {"summary", Json::array()},
              {"type", "reasoning"}};
}

Json command_execution_item(CommandExecution command) {
  Json item{{"aggregatedOutput", optional_text(command.output, kMaxToolText)},
            {"command", bound_text(std::move(command.command), kMaxArgumentText)},
            {"exitCode", command.exit_code ? Json(*command.exit_code) : Json(nullptr)},
            {"id", std::move(command.id)},
            {"status", status_name(command.status)},
            {"type", "commandExecution"}};
  // "cwd" is added only when known, whereas "exitCode" and "aggregatedOutput" are always present,
  // null when unknown.
  if (command.cwd) item["cwd"] = std::move(*command.cwd);
  return item;
}

Json file_change_item(std::string_view id, ToolStatus status, std::vector<FileChange> changes) {
  Json list = Json::array();
  for (FileChange& change : changes) {
    list.push_back({{"diff", bound_text(std::move(change.diff), kMaxToolText)},
                    {"kind", {{"type", kind_name(change.kind)}}},
                    {"path", std::move(change.path)}});
  }
  return Json{{"changes", std::move(list)},
              {"id", id},
              {"status", status_name(status)},
              {"type", "fileChange"}};
}

Json dynamic_tool_call_item(ToolCall call) {
  // status_name would give "declined"; this item reports such a call as "failed" instead.
  const ToolStatus status = call.status == ToolStatus::Declined ? ToolStatus::Failed : call.status;
  // Without output, "contentItems" is null; with output, it is a single inputText block.
  Json content = nullptr;
  if (call.output) {
    content = Json::array(
        {{{"text", bound_text(std::move(*call.output), kMaxToolText)}, {"type", "inputText"}}});
  }
  return Json{{"arguments", bound_strings(std::move(call.arguments), kMaxArgumentText)},
              {"contentItems", std::move(content)},
              {"id", std::move(call.id)},
              {"status", status_name(status)},
              {"success", call.success ? Json(*call.success) : Json(nullptr)},
              {"tool", std::move(call.tool)},
              {"type", "dynamicToolCall"}};
}

std::string replacement_diff(std::string_view path, std::string_view old_text,
                             std::string_view new_text) {
  std::string out = diff_header(path);
  // One bare hunk header with no line ranges; all old lines come before all new ones.
  out += "@@\n";
  prefixed_lines(out, old_text, '-');
  prefixed_lines(out, new_text, '+');
  return out;
}

std::string hunks_diff(std::string_view path, const Json& hunks) {
  if (!hunks.is_array()) return {};
  std::string body;
  for (const Json& hunk : hunks) {
    const Json* lines = member(hunk, "lines");
    // A hunk that is not an object, or has no "lines" array, is skipped entirely, header included.
    // Non-string lines are dropped individually.
    if (lines == nullptr || !lines->is_array()) continue;
    body += "@@ -" + std::to_string(integer_member(hunk, "oldStart")) + ',' +
            std::to_string(integer_member(hunk, "oldLines")) + " +" +
            std::to_string(integer_member(hunk, "newStart")) + ',' +
            std::to_string(integer_member(hunk, "newLines")) + " @@\n";
    for (const Json& line : *lines) {
      if (!line.is_string()) continue;
      body += line.get_ref<const std::string&>();
      body += '\n';
    }
  }
  // With no usable hunk the result is "", not a lone file header.
  if (body.empty()) return {};
  return diff_header(path) + body;
}

Json item_notification(std::string_view thread_id, std::string_view turn_id, const ItemStep& step) {
  Json params{{"threadId", thread_id}, {"turnId", turn_id}};
  // Completed breaks out to the shared tail below, which also catches any value outside the three
  // kinds.
  switch (step.kind) {
    case ItemStep::Kind::Started:
      params["item"] = step.item;
      return Json{{"method", "item/started"}, {"params", std::move(params)}};
    case ItemStep::Kind::Delta:
      params["delta"] = step.delta;
      params["itemId"] = step.item_id;
      return Json{{"method", "item/agentMessage/delta"}, {"params", std::move(params)}};
    case ItemStep::Kind::Completed:
      break;
  }
  params["item"] = step.item;
  return Json{{"method", "item/completed"}, {"params", std::move(params)}};
}

TurnOutcome turn_outcome(std::string_view status, const std::optional<std::string>& detail) {
  // When `detail` is given it replaces the reason derived from the status.
  const auto failed = [&detail](std::string reason) {
    return TurnOutcome{"failed", detail ? *detail : std::move(reason)};
  };
  const auto after = [status](std::string_view prefix) {
    return std::string(status.substr(prefix.size()));
  };
  // This exact match must precede the "exit status: " prefix test, or a zero exit would count as
  // failed.
  if (status == "exit status: 0" || status == "finished") return {"completed", std::nullopt};
  if (status == "interrupted" || status == "cancelled") return {"interrupted", std::nullopt};
  // "exit status: 2" gives "the CLI exited with status 2"; "signal: 9" gives "the CLI was ended by
  // signal 9".
  if (status.starts_with("exit status: ")) {
    return failed("the CLI exited with status " + after("exit status: "));
  }
  if (status.starts_with("signal: "))
    return failed("the CLI was ended by signal " + after("signal: "));
  if (status.starts_with("spawn error: ")) return failed(after("spawn error: "));
  if (status.starts_with("error: ")) return failed(after("error: "));
  if (status.starts_with("turn failed: ")) return failed(after("turn failed: "));
  // "exited: code 3" gives "the worker ended (code 3)".
  if (status.starts_with("exited: ")) return failed("the worker ended (" + after("exited: ") + ")");
  // An HTTP status: "200 OK".
  if (status.size() >= 4 && status[3] == ' ' && status[0] >= '1' && status[0] <= '5' &&
      status[1] >= '0' && status[1] <= '9' && status[2] >= '0' && status[2] <= '9') {
    if (status[0] == '2') return {"completed", std::nullopt};
    return failed("the server answered " + std::string(status));
  }
  // Any unrecognized status becomes the reason word for word, unless `detail` is given.
  return failed(std::string(status));
}

Json turn_object(std::string_view turn_id, const TurnOutcome& outcome) {
  Json error = nullptr;
  // Without an error the "error" member is null rather than absent.
  if (outcome.error) error = Json{{"message", *outcome.error}};
  return Json{{"error", std::move(error)}, {"id", turn_id}, {"status", outcome.status}};
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

std::string result_text(const Json& content, bool json_fallback) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string text;
    bool any = false;
    for (const Json& block : content) {
      const Json* block_text = member(block, "text");
      if (block_text == nullptr || !block_text->is_string()) continue;
      if (any) text += '\n';
      text += block_text->get_ref<const std::string&>();
      any = true;
    }
    // An array with no text blocks gives "" without the fallback. With the fallback it goes on to
    // its JSON text, so an empty array gives "[]".
    if (any || !json_fallback) return text;
  }
  // Null gives "" even with the fallback.
  if (json_fallback && !content.is_null()) return content.dump();
  return {};
}

}  // namespace zorvane::provider::conversation
