#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provider/event.hpp"

namespace zorvane::relay_link {

/// Prints a plain transcript of the conversations driven through the relay: each user
/// message once as "user> ...", each assistant message once as "assistant> ...". It reads
/// only "notify" events in the app-server's item and turn vocabulary and assembles assistant
/// text that arrives as deltas. What it keeps is bounded: the head of each message up to
/// kMaxItemText (the rest is counted and named as cut), at most kMaxOpenItems unfinished
/// items. Every line it prints is made printable (no terminal control characters). Owned
/// by one connection's forwarder; not thread-safe.
class ConversationPrinter {
 public:
  /// Receives one complete line (with its line feed) per message.
  using Sink = std::function<void(std::string_view)>;
  /// Bytes of a message kept and printed; the rest is cut and its size printed instead.
  static constexpr std::size_t kMaxItemText = 64 * 1024;
  /// Unfinished items kept at once; a new one beyond that drops the oldest, unprinted.
  static constexpr std::size_t kMaxOpenItems = 64;
  /// Items whose thread, turn and item ids are longer than this together are not kept.
  static constexpr std::size_t kMaxKeySize = 4096;

  /// A printer writing to standard error, one write per message.
  ConversationPrinter();
  explicit ConversationPrinter(Sink sink);

  /// Prints what the event calls for; never fails.
  void on_event(const nlohmann::json& event);
  /// The same for a published event; deltas are taken from its facts, without its JSON value.
  void on_event(const provider::Event& event);
  /// Flushes the unfinished assistant text of the turn named by `params`.
  void handle_turn_completed(const nlohmann::json& params);

  /// The number of unfinished items kept.
  std::size_t open_items() const { return pending_.size(); }

 private:
  /// The head of an unfinished item's text and how many bytes were cut after it.
  struct Pending {
    std::string text;
    std::uint64_t cut = 0;
    std::uint64_t order = 0;  ///< when the item was opened; the smallest is dropped first
  };

  void print(std::string_view prefix, std::string_view text, std::uint64_t cut = 0);
  void add_delta(std::string_view thread_id, std::string_view turn_id, std::string_view item_id,
                 std::string_view delta);

  Sink sink_;
  /// "threadId:turnId:itemId" -> assistant text accumulated from deltas.
  std::unordered_map<std::string, Pending> pending_;
  std::uint64_t opened_ = 0;
  std::string key_;  ///< the key of the delta being added, kept between deltas
};

}  // namespace zorvane::relay_link
