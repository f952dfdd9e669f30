#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "bin/zorvane/event_routing.hpp"
#include "runtime/result.hpp"

namespace zorvane::runtime::net {
class Client;
}

namespace zorvane::notify {

/// The JSON body of a notification: "kind" and, only when known, "threadId" and "turnId".
std::string notification_body(const event_routing::Notification& notification);

/// Posts the notification with `client` to the relay server's notification endpoint with the
/// user's token. A non-2xx status is "notify emit failed: <status> <body>".
boost::asio::awaitable<Result<void>> emit_notification(
    runtime::net::Client& client, const std::string& server, const std::string& token,
    const event_routing::Notification& notification);

/// Sends push notifications one at a time from a single worker over one reused connection, so
/// that a slow relay server costs one socket, not one per notification. At most kQueueLimit
/// wait; a new one beyond that drops the oldest waiting. Failures are dropped without a word.
class NotificationSender {
 public:
  static constexpr std::size_t kQueueLimit = 32;

  NotificationSender(boost::asio::any_io_executor executor, std::string server, std::string token);

  /// Queues the notification and returns at once; the worker starts when it is idle.
  void post(event_routing::Notification notification);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::notify
