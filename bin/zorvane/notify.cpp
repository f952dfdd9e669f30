/*
 * Posts push notifications to the relay server. emit_notification sends one POST with the bearer
 * token. NotificationSender keeps a bounded queue under a mutex, together with a flag that says
 * whether a worker coroutine is running. post enqueues a notification and starts a worker only
 * when none is running. The worker drains the queue oldest first and clears the flag under the
 * same lock when it finds the queue empty, so at most one worker runs at a time.
 */
#include "bin/zorvane/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bin/zorvane/enrol/register.hpp"
#include "runtime/net/client.hpp"

namespace zorvane::notify {
namespace asio = boost::asio;

std::string notification_body(const event_routing::Notification& notification) {
  // Unknown thread or turn ids are left out rather than sent as null; a notification with only a
  // thread id gives just "kind" and "threadId".
  nlohmann::json body = {{"kind", notification.kind}};
  if (notification.thread_id) body["threadId"] = *notification.thread_id;
  if (notification.turn_id) body["turnId"] = *notification.turn_id;
  return body.dump();
}

asio::awaitable<Result<void>> emit_notification(runtime::net::Client& client,
                                                const std::string& server, const std::string& token,
                                                const event_routing::Notification& notification) {
  runtime::net::Request request;
  request.method = runtime::net::Method::Post;
  request.url = app::server_endpoint(server, "/api/notifications/emit");
  request.body = notification_body(notification);
  request.content_type = "application/json";
  request.bearer = token;
  auto response = co_await client.send(std::move(request));
  // require_success turns a non-2xx status into an error prefixed with "notify emit failed: ".
  auto checked = runtime::net::require_success(std::move(response), "notify emit failed: ");
  if (!checked) co_return std::move(checked).error();
  co_return Result<void>{};
}

struct NotificationSender::State {
  asio::any_io_executor executor;
  std::string server;
  std::string token;
  /// Used by the one running worker only.
  runtime::net::Client client{runtime::net::Connections::Reused};
  std::mutex mutex;
  std::deque<event_routing::Notification> waiting;  // guarded by mutex
  bool working = false;                             // guarded by mutex; a worker is running
};

namespace {

/// Sends what is waiting, oldest first, and ends when nothing is left.
asio::awaitable<void> work(std::shared_ptr<NotificationSender::State> state) {
  for (;;) {
    event_routing::Notification next;
    {
      std::lock_guard lock(state->mutex);
      // The flag is cleared inside the same lock as the empty check, so a post that lands
      // afterwards sees it false and spawns a new worker, and no notification is stranded.
      if (state->waiting.empty()) {
        state->working = false;
        co_return;
      }
      next = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
    // The result is discarded and exceptions are caught, so a failing send never stops the worker
    // from draining the rest.
    try {
      (void)co_await emit_notification(state->client, state->server, state->token, next);
    } catch (const std::exception&) {
      // A notification that could not be sent is dropped; the worker goes on with the next.
    }
  }
}

}  // namespace

NotificationSender::NotificationSender(asio::any_io_executor executor, std::string server,
                                       std::string token)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->server = std::move(server);
  state_->token = std::move(token);
}

void NotificationSender::post(event_routing::Notification notification) {
  {
    std::lock_guard lock(state_->mutex);
    // At the limit, the oldest waiting notification is dropped to make room: with 32 waiting, a
    // 33rd post evicts the first.
    if (state_->waiting.size() >= kQueueLimit) state_->waiting.pop_front();
    state_->waiting.push_back(std::move(notification));
    if (state_->working) return;
    state_->working = true;
  }
  // The spawn happens outside the lock, and the worker holds the state through its shared_ptr for
  // as long as it runs.
  asio::co_spawn(state_->executor, work(state_), asio::detached);
}

}  // namespace zorvane::notify
