#pragma once

// Waiting for provider events in coroutine tests, each wait with a time limit so that a
// missing event fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "provider/provider.hpp"

namespace zorvane::test {

/// Accepts or refuses one event.
using EventMatch = std::function<bool(const provider::Json&)>;

/// How long a test waits for an event unless it says otherwise.
inline constexpr std::chrono::milliseconds kEventLimit = std::chrono::seconds(30);

namespace detail {

/// Appends events to `seen` until `match` accepts one (true) or the limit passes or the channel
/// closes (false); a receiver that lost events fails the test.
inline boost::asio::awaitable<bool> read_until(provider::EventReceiver& events,
                                               const EventMatch& match,
                                               std::chrono::milliseconds limit,
                                               std::vector<provider::Json>& seen) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  for (;;) {
    auto winner = co_await (events.recv() || timer.async_wait(boost::asio::use_awaitable));
    if (winner.index() == 1) co_return false;
    runtime::Received<provider::Event> received = std::get<0>(std::move(winner));
    if (received.closed) co_return false;
    if (received.lagged) {
      ADD_FAILURE() << "the event receiver fell behind and lost " << received.lagged << " events";
    }
    if (!received.value) continue;
    seen.push_back(**received.value);
    if (match(seen.back())) co_return true;
  }
}

}  // namespace detail

/// Reads events until `match` accepts one and returns every event read, the match last; when
/// `limit` passes or the channel closes first, returns what was read (the caller checks the
/// last element). A receiver that fell behind and lost events fails the test.
inline boost::asio::awaitable<std::vector<provider::Json>> events_until(
    provider::EventReceiver& events, EventMatch match,
    std::chrono::milliseconds limit = kEventLimit) {
  std::vector<provider::Json> seen;
  co_await detail::read_until(events, match, limit, seen);
  co_return seen;
}

/// The next event that `match` accepts, skipping the others; nullopt when none arrives within
/// `limit` or the channel closes. A receiver that lost events fails the test.
inline boost::asio::awaitable<std::optional<provider::Json>> next_event(
    provider::EventReceiver& events, EventMatch match = [](const provider::Json&) { return true; },
    std::chrono::milliseconds limit = kEventLimit) {
  std::vector<provider::Json> seen;
  const bool matched = co_await detail::read_until(events, match, limit, seen);
  if (!matched) co_return std::nullopt;
  co_return std::move(seen.back());
}

/// Accepts events of one kind.
inline EventMatch kind_is(std::string kind) {
  return [kind = std::move(kind)](const provider::Json& e) { return e.value("kind", "") == kind; };
}

/// Accepts "notify" events whose payload has the given method.
inline EventMatch notification_is(std::string method) {
  return [method = std::move(method)](const provider::Json& e) {
    return e.value("kind", "") == "notify" && e.contains("payload") && e["payload"].is_object() &&
           e["payload"].value("method", "") == method;
  };
}

/// "turn/start" params for a conversation adapter: the thread and one text item.
inline provider::Json text_turn(const std::string& thread_id, const std::string& text) {
  return {{"threadId", thread_id},
          {"input", provider::Json::array({{{"type", "text"}, {"text", text}}})}};
}

/// Starts a turn of a conversation adapter and gives its id; a refusal fails the test and
/// gives "".
inline boost::asio::awaitable<std::string> start_turn(provider::ProviderClient& client,
                                                      const std::string& thread_id,
                                                      const std::string& text) {
  const provider::Json params = text_turn(thread_id, text);
  auto answer = co_await client.call("turn/start", params);
  if (!answer.ok()) {
    ADD_FAILURE() << "turn/start refused: " << answer.error().message();
    co_return "";
  }
  co_return answer->value("turnId", "");
}

/// The events up to the next "turn/completed", which stands last; without one the test fails
/// and an empty object stands last instead.
inline boost::asio::awaitable<std::vector<provider::Json>> until_completed(
    provider::EventReceiver& events, std::chrono::milliseconds limit = kEventLimit) {
  std::vector<provider::Json> seen =
      co_await events_until(events, notification_is("turn/completed"), limit);
  if (seen.empty() || !notification_is("turn/completed")(seen.back())) {
    ADD_FAILURE() << "no turn/completed among " << provider::Json(seen).dump();
    seen.push_back(provider::Json::object());
  }
  co_return seen;
}

/// The "status" of the last event, a "turn/completed" ("" for anything else).
inline std::string completed_status(const std::vector<provider::Json>& events) {
  if (events.empty() || !notification_is("turn/completed")(events.back())) return "";
  return events.back()["payload"]["params"].value("status", "");
}

/// The "turn" of the last event, a "turn/completed" (null for anything else).
inline provider::Json completed_turn(const std::vector<provider::Json>& events) {
  if (events.empty() || !notification_is("turn/completed")(events.back())) return nullptr;
  return events.back()["payload"]["params"].value("turn", provider::Json());
}

/// The items of the "item/completed" events among `events`, in order.
inline std::vector<provider::Json> completed_items(const std::vector<provider::Json>& events) {
  std::vector<provider::Json> items;
  for (const provider::Json& e : events) {
    if (notification_is("item/completed")(e)) items.push_back(e["payload"]["params"]["item"]);
  }
  return items;
}

}  // namespace zorvane::test
