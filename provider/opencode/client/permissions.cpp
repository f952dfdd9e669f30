/*
 * Connects OpenCode permission prompts with the remote user's answers. forward_permission drops
 * repeats and stores each new request under a fresh numeric id in pending_permissions, then emits
 * a server request for it. answer_permission takes the request out by that id and posts the reply.
 * On failure it restores the request, so the same id can be answered again.
 */
#include "provider/opencode/client/permissions.hpp"

#include <string>
#include <utility>

#include "provider/event_builders.hpp"
#include "provider/opencode/protocol.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;

void forward_permission(Backend& backend, PermissionRequest request) {
  // The key joins session and permission id: "s1" and "p2" give "s1::p2". A prompt read again
  // after a reconnect is dropped here.
  if (!backend.first_sight(request.session_id + "::" + request.permission_id)) return;
  // The params are built before the request is moved into the store.
  Json params = permission_params(request);
  const std::uint64_t id = backend.pending_permissions().add(std::move(request));
  (void)backend.core().emit(server_request_event(id, "opencode/permission", std::move(params)));
}

asio::awaitable<void> answer_permission(Backend& backend, std::uint64_t id, const Json& answer) {
  // Taking the request before sending means a second answer to the same id, arriving while this
  // one is in flight, finds nothing and is ignored.
  std::optional<PermissionRequest> request = backend.pending_permissions().take(id);
  if (!request) co_return;
  net::Request reply_request = backend.request(
      net::Method::Post, permission_path(request->session_id, request->permission_id));
  reply_request.json(permission_reply_body(answer));
  auto reply = co_await backend.send(std::move(reply_request));
  if (reply && reply->status.success()) co_return;
  const std::string message =
      reply ? "opencode permission reply failed: " + status_text(reply->status.code)
            : "opencode permission reply error: " + reply.error().message();
  // Thread and turn are copied before the request is moved back into the store.
  const std::string thread_id = request->thread_id;
  const std::string turn_id = request->turn_id.value_or("-");
  backend.pending_permissions().restore(id, std::move(*request));
  (void)backend.core().emit_error_event(thread_id, turn_id, message);
}

}  // namespace zorvane::provider::opencode
