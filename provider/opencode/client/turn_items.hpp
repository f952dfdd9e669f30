#pragma once

// The items of the OpenCode turns that run: read from the event stream while a turn runs,
// completed from the session's messages when it ends, and read again from the server's
// messages for "thread/read" and "thread/resume".

#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "provider/opencode/items.hpp"

namespace zorvane::provider::opencode {

class Backend;

/// The item translators of the running turns, by turn id; safe from any thread.
class TurnItemsTable {
 public:
  /// Starts reading the items of `turn_id`.
  void begin(const std::string& turn_id);
  /// The steps `event` gives turn `turn_id`; none once the turn's items were taken.
  conversation::ItemSteps feed(const std::string& turn_id, const Json& event);
  /// Takes the translator of `turn_id` out, if it is still there.
  std::optional<OpenCodeItems> take(const std::string& turn_id);

 private:
  std::mutex mutex_;
  std::map<std::string, OpenCodeItems> turns_;  // guarded by mutex_
};

/// Publishes the items an event of the turn's session gives.
void feed_turn_items(Backend& backend, const std::string& thread_id, const std::string& turn_id,
                     const Json& event);

/// Publishes what ends the turn's items: the session's messages as the server has them now,
/// else `reply` (the message that answered the turn), else what the events said.
boost::asio::awaitable<void> finish_turn_items(Backend& backend, const std::string& thread_id,
                                               const std::string& turn_id,
                                               const std::string& session_id,
                                               std::optional<Json> reply);

/// The session's messages (GET "/session/<id>/message"), or nullopt when the server does not
/// give them.
boost::asio::awaitable<std::optional<Json>> session_messages(Backend& backend,
                                                             const std::string& session_id);

}  // namespace zorvane::provider::opencode
