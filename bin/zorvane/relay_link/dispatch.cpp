// What the remote side sends to the provider reaches it in the order it was sent: requests,
// notifications and answers alike join one queue whose worker hands them over one at a time. A
// request counts as handed over once the provider has it (for Codex, once its line is
// written); its reply is awaited in a task of its own, so a slow reply holds up nothing behind
// it. Workspace requests run in tasks of their own beside the queue, so a slow git command or
// a provider that does not read its input never holds up the reader, the keep-alive or the
// replies to other requests. Replies go through the outbox of the request's connection.
#include "bin/zorvane/relay_link/dispatch.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "bin/zorvane/fs/workspace.hpp"
#include "runtime/json.hpp"
#include "runtime/memory.hpp"
#include "runtime/oneshot.hpp"

namespace zorvane::relay_link {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::Json;

namespace {

/// Replies at least this large have their memory handed back once they are gone.
constexpr std::size_t kLargeReplyBytes = 8 * 1024 * 1024;

Json failure_reply(Json id, const std::string& message) {
  return Json{{"id", std::move(id)}, {"error", {{"message", message}}}};
}

/// The refusal that replaces a reply of `size` bytes of JSON too large for one frame.
Json too_large_reply(const Json& reply, std::size_t size) {
  const Json id = reply.is_object() ? reply.value("id", Json()) : Json();
  return failure_reply(id, "reply too large: " + std::to_string(size) +
                               " bytes of JSON exceed the relay's " +
                               std::to_string(kMaxFrameBytes) + "-byte frame limit");
}

/// The most a session mark adds to a message's text.
constexpr std::size_t kMarkBytes = 64;

/// A message's "id": its value and, when a number, its text as it arrived.
struct MessageId {
  Json value;
  std::optional<std::string> text;

  /// The request id when it is a non-negative whole number written with digits only.
  std::optional<std::uint64_t> number() const {
    if (text &&
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return request_id(value);
  }
};

/// Queues the "id must be number" reply, echoing the id exactly as it arrived.
void send_id_must_be_number(const DispatchContext& context, const envelope::RoutingHint& routing,
                            const Outbox& outbox, const MessageId& id) {
  if (!id.text) {
    reply_to(context, routing, outbox, failure_reply(id.value, "id must be number"));
    return;
  }
  // Keys in ascending byte order, as every object the agent writes.
  std::string reply = R"({"error":{"message":"id must be number"},"id":)" + *id.text + "}";
  if (context.session) {
    (void)context.session->send("rpc", routing, reply, &outbox, Outbox::Lane::Urgent);
  } else if (auto sealed = envelope::encrypt_text(*context.cipher, "rpc", routing, reply)) {
    outbox.push(std::move(*sealed), Outbox::Lane::Urgent);
  }
}

/// Sends `reply` and, when it was large, lets its memory go once it is freed.
void send_and_release(const DispatchContext& context, const envelope::RoutingHint& routing,
                      const Outbox& outbox, Json reply) {
  const std::size_t size = reply_to(context, routing, outbox, reply);
  reply = Json();
  if (size >= kLargeReplyBytes) runtime::release_free_memory();
}

asio::awaitable<void> run_workspace_request(std::string method, MessageId id, Json params,
                                            envelope::RoutingHint routing, DispatchContext context,
                                            Outbox outbox) {
  const auto n = id.number();
  if (!n) {
    send_id_must_be_number(context, routing, outbox, id);
    co_return;
  }
  runtime::AsyncLock in_order;
  if (method != "fs/list" && method != "fs/read") in_order = co_await context.git_order->lock();
  auto result = co_await fs::handle_fs_request(method, params, *context.root);
  params = Json();
  Json reply = result ? Json{{"id", *n}, {"result", std::move(*result)}}
                      : failure_reply(*n, result.error().message());
  send_and_release(context, routing, outbox, std::move(reply));
}

/// Calls the provider for request `id` and replies; `handoff` is told once the request has
/// reached the provider.
asio::awaitable<void> run_call(std::string method, std::uint64_t id, Json params,
                               envelope::RoutingHint routing, DispatchContext context,
                               Outbox outbox, provider::Handoff handoff) {
  try {
    auto result = co_await context.provider->call_with_handoff(std::move(method), std::move(params),
                                                               std::move(handoff));
    Json reply = result ? normalize_call_response(id, std::move(*result))
                        : failure_reply(id, result.error().message());
    send_and_release(context, routing, outbox, std::move(reply));
  } catch (const std::exception&) {
    // The request is dropped, as failures of one message are.
  }
}

/// Starts the call of request `id` in a task of its own and completes once the request has
/// reached the provider.
asio::awaitable<void> hand_over_request(std::string method, std::uint64_t id, Json params,
                                        envelope::RoutingHint routing, DispatchContext context,
                                        Outbox outbox) {
  auto [handoff, handed] = runtime::make_oneshot<bool>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_call(std::move(method), id, std::move(params), std::move(routing),
                          std::move(context), std::move(outbox), std::move(handoff)),
                 asio::detached);
  (void)co_await handed.recv();
}

asio::awaitable<void> hand_over_notification(std::string method, Json params,
                                             DispatchContext context) {
  (void)co_await context.provider->notify(std::move(method), std::move(params));
}

asio::awaitable<void> hand_over_answer(std::uint64_t id, Json answer, DispatchContext context) {
  (void)co_await context.provider->respond(id, std::move(answer));
}

/// Runs `task` until it ends or `outbox` closes; what it throws ends it without a word.
asio::awaitable<void> until_closed(asio::awaitable<void> task, Outbox outbox) {
  try {
    co_await (std::move(task) || outbox.closed());
  } catch (const std::exception&) {
    // Cancelled, or the task failed: the message is dropped, as failures of one message are.
  }
}

/// Runs `task` to its end; what it throws ends it without a word.
asio::awaitable<void> to_the_end(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // The task failed: the message is dropped, as failures of one message are.
  }
}

void start(asio::any_io_executor executor, asio::awaitable<void> task, const Outbox& outbox,
           bool lasting) {
  if (lasting) {
    asio::co_spawn(executor, to_the_end(std::move(task)), asio::detached);
  } else {
    asio::co_spawn(executor, until_closed(std::move(task), outbox), asio::detached);
  }
}

}  // namespace

std::size_t send_rpc(const envelope::EnvelopeCipher& cipher, const envelope::RoutingHint& routing,
                     const Outbox& outbox, const Json& reply) {
  std::size_t size = 0;
  std::optional<std::string> frame;
  {
    auto text = runtime::to_json_text(reply);
    if (!text) return 0;
    size = text->size();
    // The payload's base64 alone (nonce and tag included) already tells most refusals.
    if ((size + 30) / 3 * 4 <= kMaxFrameBytes) {
      auto sealed = envelope::encrypt_text(cipher, "rpc", routing, *text);
      if (!sealed) return 0;
      if (sealed->size() <= kMaxFrameBytes) frame = std::move(*sealed);
    }
  }
  if (!frame) {
    auto sealed = envelope::encrypt_value(cipher, "rpc", routing, too_large_reply(reply, size));
    if (!sealed) return 0;
    frame = std::move(*sealed);
  }
  outbox.push(std::move(*frame), Outbox::Lane::Urgent);
  return size;
}

std::size_t reply_to(const DispatchContext& context, const envelope::RoutingHint& routing,
                     const Outbox& outbox, const Json& reply) {
  if (!context.session) return send_rpc(*context.cipher, routing, outbox, reply);
  auto text = runtime::to_json_text(reply);
  if (!text) return 0;
  const std::size_t size = text->size();
  // Checked before the reply is numbered, with room for the mark and the clear header: a
  // number once handed out must be sent.
  const std::size_t header =
      256 + routing.scope.size() +
      2 * (routing.session_id.value_or("").size() + routing.machine_id.value_or("").size());
  if ((size + kMarkBytes + 30) / 3 * 4 + header > kMaxFrameBytes) {
    text = runtime::to_json_text(too_large_reply(reply, size));
    if (!text) return 0;
  }
  (void)context.session->send("rpc", routing, *text, &outbox, Outbox::Lane::Urgent);
  return size;
}

asio::awaitable<void> handle_incoming(Json message, envelope::RoutingHint routing,
                                      const DispatchContext& context, Outbox outbox,
                                      std::optional<std::string> id_text, std::size_t bytes,
                                      bool lasting) {
  Incoming in = classify_incoming(std::move(message));
  auto executor = co_await asio::this_coro::executor;
  auto message_id = [&] {
    const bool number = in.id.is_number();
    return MessageId{std::move(in.id), number ? std::move(id_text) : std::nullopt};
  };
  const ProviderQueue& to_provider = *context.to_provider;
  switch (in.kind) {
    case IncomingKind::Workspace:
      start(executor,
            run_workspace_request(std::move(in.method), message_id(), std::move(in.params),
                                  std::move(routing), context, outbox),
            outbox, lasting);
      co_return;
    case IncomingKind::ProviderRequest: {
      const MessageId id = message_id();
      const auto n = id.number();
      if (!n) {
        send_id_must_be_number(context, routing, outbox, id);
        co_return;
      }
      if (in.method == "agent/info" && context.agent_info) {
        reply_to(context, routing, outbox, Json{{"id", *n}, {"result", *context.agent_info}});
        co_return;
      }
      if (!to_provider.push(executor,
                            hand_over_request(std::move(in.method), *n, std::move(in.params),
                                              routing, context, outbox),
                            bytes)) {
        reply_to(context, routing, outbox, failure_reply(*n, to_provider.full_message()));
      }
      co_return;
    }
    case IncomingKind::Notification:
      (void)to_provider.push(
          executor, hand_over_notification(std::move(in.method), std::move(in.params), context),
          bytes);
      co_return;
    case IncomingKind::Answer:
      // An answer's id counts only when written with digits alone, as a request's does.
      if (id_text && !MessageId{Json(in.answer_id), id_text}.number()) co_return;
      (void)to_provider.push(executor,
                             hand_over_answer(in.answer_id, std::move(in.answer), context), bytes);
      co_return;
    case IncomingKind::Ignored:
      co_return;
  }
}

}  // namespace zorvane::relay_link
