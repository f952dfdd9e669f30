/*
 * Keeps one OpenCodeItems translator per running turn in a mutex-guarded map and publishes the
 * item steps it gives through the backend's core. begin installs a fresh translator, feed passes
 * each session event to it, and take removes it so the end of the turn can finish it against the
 * session's messages. Feeding before begin or after take gives no steps, and finish_turn_items
 * does nothing once the translator is gone.
 */
#include "provider/opencode/client/turn_items.hpp"

#include <chrono>
#include <utility>

#include "provider/opencode/client/backend.hpp"
#include "provider/opencode/protocol.hpp"
#include "runtime/json.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;

namespace {

/// How long the end of a turn waits for the session's messages.
constexpr std::chrono::milliseconds kMessagesLimit = std::chrono::seconds(5);

}  // namespace

void TurnItemsTable::begin(const std::string& turn_id) {
  const std::lock_guard lock(mutex_);
  // emplace does not replace an existing key, so a turn id begun again first drops its old
  // translator and starts from nothing.
  turns_.erase(turn_id);
  turns_.emplace(turn_id, OpenCodeItems(turn_id));
}

conversation::ItemSteps TurnItemsTable::feed(const std::string& turn_id, const Json& event) {
  const std::lock_guard lock(mutex_);
  const auto found = turns_.find(turn_id);
  if (found == turns_.end()) return {};
  return found->second.event(event);
}

std::optional<OpenCodeItems> TurnItemsTable::take(const std::string& turn_id) {
  const std::lock_guard lock(mutex_);
  const auto found = turns_.find(turn_id);
  if (found == turns_.end()) return std::nullopt;
  // The translator is moved out before its entry is erased, so later feeds of this turn find
  // nothing and give no steps.
  OpenCodeItems items = std::move(found->second);
  turns_.erase(found);
  return items;
}

void feed_turn_items(Backend& backend, const std::string& thread_id, const std::string& turn_id,
                     const Json& event) {
  backend.core().emit_items(thread_id, turn_id, backend.turn_items().feed(turn_id, event));
}

asio::awaitable<void> finish_turn_items(Backend& backend, const std::string& thread_id,
                                        const std::string& turn_id, const std::string& session_id,
                                        std::optional<Json> reply) {
  std::optional<OpenCodeItems> items = backend.turn_items().take(turn_id);
  // A second finish of the same turn stops here, so a turn's items are finished at most once.
  if (!items) co_return;
  std::optional<Json> messages = co_await session_messages(backend, session_id);
  // When the messages cannot be had, an object reply becomes a one-message array; otherwise the
  // empty array lets finish close only the parts still open.
  if (!messages) messages = reply && reply->is_object() ? Json::array({*reply}) : Json::array();
  backend.core().emit_items(thread_id, turn_id, items->finish(*messages));
}

asio::awaitable<std::optional<Json>> session_messages(Backend& backend,
                                                      const std::string& session_id) {
  net::Request request = backend.request(net::Method::Get, session_path(session_id, "/message"));
  // The bound keeps the end of the turn from waiting long on a slow or stuck server.
  request.total_timeout = kMessagesLimit;
  auto reply = co_await backend.send(std::move(request));
  if (!reply || !reply->status.success()) co_return std::nullopt;
  auto parsed = runtime::parse_json(reply->body);
  if (!parsed || !parsed->is_array()) co_return std::nullopt;
  co_return std::move(*parsed);
}

}  // namespace zorvane::provider::opencode
