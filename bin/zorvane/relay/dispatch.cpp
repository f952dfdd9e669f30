/*
 * Routes each opened relay message by its kind. Workspace requests go to the filesystem handler
 * under the configured root. Provider requests run in a detached task so the reader is not held
 * up. Notifications and answers are passed to the provider client. Every reply is sealed with the
 * envelope cipher under event "rpc" and the message's routing hint, then queued on the outbox.
 */
#include "bin/zorvane/relay/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "bin/zorvane/fs/workspace.hpp"
#include "runtime/json.hpp"

namespace zorvane::relay {
namespace asio = boost::asio;
using runtime::Json;

namespace {

Json failure_reply(Json id, const std::string& message) {
  return Json{{"id", std::move(id)}, {"error", {{"message", message}}}};
}

Json id_must_be_number(Json id) {
  return failure_reply(std::move(id), "id must be number");
}

asio::awaitable<void> run_provider_call(std::string method, Json id, Json params,
                                        envelope::RoutingHint routing, DispatchContext context,
                                        Outbox outbox) {
  Json reply;
  // Only ids that request_id accepts lead to a call; any other id gets "id must be number"
  // instead.
  if (const auto n = request_id(id)) {
    auto result = co_await context.provider->call(std::move(method), std::move(params));
    // normalize_call_response shapes the provider's result; a failure becomes an error reply
    // carrying its message, so the caller always gets an answer.
    reply = result ? normalize_call_response(*n, std::move(*result))
                   : failure_reply(*n, result.error().message());
  } else {
    reply = id_must_be_number(std::move(id));
  }
  send_rpc(*context.cipher, routing, outbox, reply);
}

}  // namespace

void send_rpc(const envelope::EnvelopeCipher& cipher, const envelope::RoutingHint& routing,
              const Outbox& outbox, const Json& reply) {
  auto sealed = envelope::encrypt_value(cipher, "rpc", routing, reply);
  // When sealing fails, nothing is queued and no error is raised.
  if (sealed) outbox.send(std::move(*sealed));
}

asio::awaitable<void> handle_incoming(Json message, envelope::RoutingHint routing,
                                      const DispatchContext& context, Outbox outbox) {
  Incoming in = classify_incoming(std::move(message));
  switch (in.kind) {
    case IncomingKind::Workspace: {
      Json reply;
      if (const auto n = request_id(in.id)) {
        auto result = co_await fs::handle_fs_request(in.method, in.params, *context.root);
        // A success reply is {"id", "result"}; a failure is {"id", "error": {"message"}}.
        reply = result ? Json{{"id", *n}, {"result", std::move(*result)}}
                       : failure_reply(*n, result.error().message());
      } else {
        reply = id_must_be_number(std::move(in.id));
      }
      send_rpc(*context.cipher, routing, outbox, reply);
      co_return;
    }
    case IncomingKind::Notification:
      (void)co_await context.provider->notify(std::move(in.method), std::move(in.params));
      co_return;
    case IncomingKind::ProviderRequest:
      // The provider call is detached on the current executor. Method, id, params, routing, a copy
      // of the context and the outbox are moved into it, so it needs nothing from this frame once
      // this returns.
      asio::co_spawn(co_await asio::this_coro::executor,
                     run_provider_call(std::move(in.method), std::move(in.id), std::move(in.params),
                                       std::move(routing), context, std::move(outbox)),
                     asio::detached);
      co_return;
    case IncomingKind::Answer:
      (void)co_await context.provider->respond(in.answer_id, std::move(in.answer));
      co_return;
    case IncomingKind::Ignored:
      co_return;
  }
}

}  // namespace zorvane::relay
