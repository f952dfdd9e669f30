#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "bin/zorvane/routing.hpp"
#include "runtime/result.hpp"

namespace zorvane::notify {

/// The JSON body of a notification: "kind" and, only when known, "threadId" and "turnId".
std::string notification_body(const routing::Notification& notification);

/// Posts the notification to the relay server's notification endpoint with the user's
/// token. A non-2xx status is "notify emit failed: <status> <body>".
boost::asio::awaitable<Result<void>> emit_notification(std::string server, std::string token,
                                                       routing::Notification notification);

}  // namespace zorvane::notify
