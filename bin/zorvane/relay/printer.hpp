#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provider/event.hpp"

namespace zorvane::relay {

/// Prints a plain transcript of the conversations driven through the relay: each user
/// message once as "user> ...", each assistant message once as "assistant> ...". It reads
/// only "notify" events in the app-server's item and turn vocabulary and assembles assistant
/// text that arrives as deltas. Every line it prints is made printable (no terminal control
/// characters). Owned by one connection's forwarder; not thread-safe.
class ConversationPrinter {
 public:
  /// Receives one complete line (with its line feed) per message.
  using Sink = std::function<void(std::string_view)>;

  /// A printer writing to standard error, one write per message.
  ConversationPrinter();
  explicit ConversationPrinter(Sink sink);

  /// Prints what the event calls for; never fails.
  void on_event(const nlohmann::json& event);
  /// The same for a published event; deltas are taken from its facts, without its JSON value.
  void on_event(const provider::Event& event);
  /// Flushes the unfinished assistant text of the turn named by `params`.
  void handle_turn_completed(const nlohmann::json& params);

 private:
  void print(std::string_view prefix, std::string_view text);
  void add_delta(std::string_view thread_id, std::string_view turn_id, std::string_view item_id,
                 std::string_view delta);

  Sink sink_;
  /// "threadId:turnId:itemId" -> assistant text accumulated from deltas.
  std::unordered_map<std::string, std::string> pending_;
};

}  // namespace zorvane::relay
