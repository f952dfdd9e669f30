#pragma once

// The OpenCode server's messages read as the console's items, live and afterwards. A session
// holds messages {"info", "parts"}: a user message with the prompt's text parts, then the
// assistant's messages (one per model call, "parentID" naming the user message) whose parts
// are "text", "reasoning" and "tool" (its "state": "pending", "running", "completed" or
// "error", with "input", "output", "metadata") among bookkeeping parts (steps, snapshots,
// patches) that are no items. While a turn runs the event stream announces the same parts:
// "message.updated" for each message's info, "message.part.updated" with a part as it stands
// (older servers add "delta", its newest text) and "message.part.delta" with a piece of a
// part's text. Item ids are the server's part ids (a user message's id for the prompt), so the
// items of a turn seen live and read again afterwards are the same. Everything here is pure.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "provider/conversation/items.hpp"

namespace zorvane::provider::opencode {

/// The item a part stands for, or nullopt for a part that is none (steps, snapshots, patches,
/// synthetic text). `cwd` is the working directory of the part's message, when known.
std::optional<Json> part_item(const Json& part, const std::optional<std::string>& cwd);

/// The items of one running turn, read from the server's events.
class OpenCodeItems {
 public:
  /// The items of turn `turn_id`.
  explicit OpenCodeItems(std::string turn_id) : turn_id_(std::move(turn_id)) {}

  const std::string& turn_id() const { return turn_id_; }

  /// The steps one event of the turn's session gives.
  conversation::ItemSteps event(const Json& event);

  /// The steps that end the turn: every item of `messages` (the session's messages, or the
  /// message that answered the turn) that belongs to the turn and was not completed yet is
  /// completed as the message has it, then every item still open as it stands (a tool as
  /// failed).
  conversation::ItemSteps finish(const Json& messages);

 private:
  struct OpenPart {
    std::string type;  ///< "text", "reasoning" or "tool"
    std::string text;  ///< text so far
    Json part;         ///< the part as last announced
  };

  bool ours(const std::string& message_id) const;
  void complete(conversation::ItemSteps& steps, const std::string& part_id, Json item);
  std::optional<std::string> cwd_of(const std::string& message_id) const;

  const std::string turn_id_;
  std::optional<std::string> user_message_;  ///< the turn's prompt, once announced
  std::set<std::string> user_messages_;
  std::map<std::string, std::string> parents_;  ///< assistant message -> its user message
  std::map<std::string, std::string> cwds_;     ///< assistant message -> working directory
  std::map<std::string, OpenPart> open_;        ///< by part id
  std::vector<std::string> order_;              ///< open part ids in the order they came
  std::set<std::string> done_;                  ///< part ids completed
};

/// The turns of a session's messages: a turn per user message, its id that message's id, its
/// items the prompt and the items of the assistant's messages that follow, its status
/// "interrupted" for an aborted answer, "failed" with the error's message for another error,
/// "inProgress" for an answer not completed, else "completed".
Json history_turns(const Json& messages);

}  // namespace zorvane::provider::opencode
