/*
 * Keeps an in-memory list of each thread's turns and the JSON items each turn emitted, all under
 * one mutex. begin_turn creates a thread on first use, gives it a title if it has none and appends
 * a turn that holds the prompt. add_item and end_turn only change turns that begin_turn made and
 * trim has not yet dropped; calls for any other turn do nothing. Every change keeps the byte
 * estimates from weight() on the turn and the thread, and then calls trim.
 */
#include "provider/conversation/transcript.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::provider::conversation {
namespace {

/// About the bytes `value` takes: its strings and keys, and a few bytes per value.
std::size_t weight(const Json& value) {
  // A string counts as its length plus 8, and any other value as 8 plus its contents. For example,
  // {"a":"xy"} weighs 8 + 1 + (2 + 8) = 19.
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 8;
  std::size_t total = 8;
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) total += key.size() + weight(inner);
  } else if (value.is_array()) {
    for (const Json& inner : value) total += weight(inner);
  }
  return total;
}

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
}

}  // namespace

std::string title_of(std::string_view prompt) {
  std::string title;
  std::size_t characters = 0;
  bool pending_space = false;
  for (std::size_t at = 0; at < prompt.size(); ++at) {
    const char c = prompt[at];
    if (is_space(c)) {
      // Leading white space is dropped, and a run between words leaves one pending space. Trailing
      // white space is never written.
      pending_space = !title.empty();
      continue;
    }
    // A UTF-8 continuation byte (10xxxxxx) does not start a character, so a multibyte character
    // counts once and the cut never falls inside it.
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_character) {
      // The pending space counts toward the limit. With 79 characters kept and a space pending, 79
      // + 1 reaches 80, so the title ends in "…" and not in a space. The "…" is added only when
      // more text follows.
      if (characters + (pending_space ? 1 : 0) >= kTitleLength) {
        title += "…";
        return title;
      }
      if (pending_space) {
        title += ' ';
        ++characters;
        pending_space = false;
      }
      ++characters;
    }
    title += c;
  }
  return title;
}

void Transcript::begin_turn(const std::string& thread_id, const std::string& turn_id,
                            std::string_view prompt) {
  // The weight is computed before the lock is taken.
  Turn turn{turn_id, std::nullopt, {user_message_item(turn_id + "-user", std::string(prompt))}, 0};
  turn.bytes = weight(turn.items.front());
  const std::lock_guard lock(mutex_);
  Thread& thread = threads_[thread_id];
  // A prompt of only white space gives an empty title, so a later prompt can still set it.
  if (thread.title.empty()) thread.title = title_of(prompt);
  thread.bytes += turn.bytes;
  thread.turns.push_back(std::move(turn));
  // trim always keeps the newest turn, so the turn just begun survives its own begin.
  trim(thread);
}

void Transcript::add_item(const std::string& thread_id, std::string_view turn_id, Json item) {
  const std::size_t bytes = weight(item);
  const std::lock_guard lock(mutex_);
  const auto found = threads_.find(thread_id);
  if (found == threads_.end()) return;
  Thread& thread = found->second;
  Turn* turn = find_turn(thread, turn_id);
  if (turn == nullptr) return;
  // An item whose id equals a kept item's id replaces it in place, and both totals swap the old
  // weight for the new. An item without an id is always appended.
  const Json* id = member(item, "id");
  for (Json& kept : turn->items) {
    if (id != nullptr && kept.value("id", Json()) == *id) {
      const std::size_t old = weight(kept);
      kept = std::move(item);
      turn->bytes = turn->bytes - old + bytes;
      thread.bytes = thread.bytes - old + bytes;
      trim(thread);
      return;
    }
  }
  // A replacement is accepted at any count, but a new item beyond kMaxTurnItems is dropped without
  // notice.
  if (turn->items.size() >= kMaxTurnItems) return;
  turn->items.push_back(std::move(item));
  turn->bytes += bytes;
  thread.bytes += bytes;
  trim(thread);
}

void Transcript::end_turn(const std::string& thread_id, std::string_view turn_id,
                          const TurnOutcome& outcome) {
  const std::lock_guard lock(mutex_);
  const auto found = threads_.find(thread_id);
  if (found == threads_.end()) return;
  if (Turn* turn = find_turn(found->second, turn_id)) turn->outcome = outcome;
}

Json Transcript::turns(std::string_view thread_id) const {
  Json out = Json::array();
  const std::lock_guard lock(mutex_);
  const auto found = threads_.find(thread_id);
  if (found == threads_.end()) return out;
  for (const Turn& turn : found->second.turns) {
    // A turn with no outcome yet is reported with the kTurnInProgress status and an empty rest.
    const TurnOutcome outcome =
        turn.outcome.value_or(TurnOutcome{std::string(kTurnInProgress), {}});
    Json entry = turn_object(turn.id, outcome);
    entry["items"] = turn.items;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> Transcript::title(std::string_view thread_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = threads_.find(thread_id);
  if (found == threads_.end() || found->second.title.empty()) return std::nullopt;
  return found->second.title;
}

// Searches newest first. The returned pointer is used only while the caller holds mutex_.
Transcript::Turn* Transcript::find_turn(Thread& thread, std::string_view turn_id) {
  // The turn looked for is nearly always the latest.
  const auto it = std::find_if(thread.turns.rbegin(), thread.turns.rend(),
                               [turn_id](const Turn& turn) { return turn.id == turn_id; });
  return it == thread.turns.rend() ? nullptr : &*it;
}

void Transcript::trim(Thread& thread) {
  // Drops the oldest turns until at most kMaxTurns remain and the bytes fit, but never the last
  // turn. A single turn heavier than kMaxThreadBytes therefore stays whole.
  while (thread.turns.size() > 1 &&
         (thread.turns.size() > kMaxTurns || thread.bytes > kMaxThreadBytes)) {
    thread.bytes -= thread.turns.front().bytes;
    thread.turns.pop_front();
  }
}

}  // namespace zorvane::provider::conversation
