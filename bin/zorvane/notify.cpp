#include "bin/zorvane/notify.hpp"

#include <nlohmann/json.hpp>

#include "bin/zorvane/register.hpp"
#include "runtime/net/client.hpp"

namespace zorvane::notify {

std::string notification_body(const routing::Notification& notification) {
  nlohmann::json body = {{"kind", notification.kind}};
  if (notification.thread_id) body["threadId"] = *notification.thread_id;
  if (notification.turn_id) body["turnId"] = *notification.turn_id;
  return body.dump();
}

boost::asio::awaitable<Result<void>> emit_notification(std::string server, std::string token,
                                                       routing::Notification notification) {
  runtime::net::Request request;
  request.method = runtime::net::Method::Post;
  request.url = app::server_endpoint(server, "/api/notifications/emit");
  request.body = notification_body(notification);
  request.content_type = "application/json";
  request.bearer = std::move(token);
  runtime::net::Client client;
  auto response = co_await client.send(std::move(request));
  auto checked = runtime::net::require_success(std::move(response), "notify emit failed: ");
  if (!checked) co_return std::move(checked).error();
  co_return Result<void>{};
}

}  // namespace zorvane::notify
