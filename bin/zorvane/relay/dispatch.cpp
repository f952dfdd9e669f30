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
  if (const auto n = request_id(id)) {
    auto result = co_await context.provider->call(std::move(method), std::move(params));
    reply = result ? normalize_call_response(*n, std::move(*result))
                   : failure_reply(*n, result.error().message());
  } else {
    reply = id_must_be_number(std::move(id));
  }
  send_rpc(*context.cipher, routing, outbox, reply);
}

}  // namespace

std::optional<std::uint64_t> request_id(const Json& id) {
  if (!id.is_number_unsigned()) return std::nullopt;
  return id.get<std::uint64_t>();
}

Json normalize_call_response(std::uint64_t id, Json value) {
  if (value.is_object() && (value.contains("result") || value.contains("error"))) {
    value["id"] = id;
    return value;
  }
  return Json{{"id", id}, {"result", std::move(value)}};
}

void send_rpc(const envelope::EnvelopeCipher& cipher, const envelope::RoutingHint& routing,
              const Outbox& outbox, const Json& reply) {
  auto sealed = envelope::encrypt_value(cipher, "rpc", routing, reply);
  if (sealed) outbox.send(std::move(*sealed));
}

asio::awaitable<void> handle_incoming(Json message, envelope::RoutingHint routing,
                                      const DispatchContext& context, Outbox outbox) {
  std::optional<std::string> method;
  std::optional<Json> id;
  Json params;
  if (message.is_object()) {
    if (auto it = message.find("method"); it != message.end() && it->is_string()) {
      method = it->get<std::string>();
    }
    if (auto it = message.find("id"); it != message.end()) id = *it;
    if (auto it = message.find("params"); it != message.end()) params = *it;
  }

  if (method && id && method->size() >= 3 && method->starts_with("fs/")) {
    Json reply;
    if (const auto n = request_id(*id)) {
      auto result = co_await fs::handle_fs_request(*method, params, *context.root);
      reply = result ? Json{{"id", *n}, {"result", std::move(*result)}}
                     : failure_reply(*n, result.error().message());
    } else {
      reply = id_must_be_number(std::move(*id));
    }
    send_rpc(*context.cipher, routing, outbox, reply);
    co_return;
  }

  if (method && !id) {
    (void)co_await context.provider->notify(std::move(*method), std::move(params));
    co_return;
  }

  if (method && id) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_provider_call(std::move(*method), std::move(*id), std::move(params),
                                     std::move(routing), context, std::move(outbox)),
                   asio::detached);
    co_return;
  }

  if (!id) co_return;
  const auto n = request_id(*id);
  if (!n) co_return;
  Json answer;
  if (auto it = message.find("result"); it != message.end()) {
    answer = *it;
  } else if (auto err = message.find("error"); err != message.end()) {
    answer = Json{{"error", *err}};
  }
  (void)co_await context.provider->respond(*n, std::move(answer));
}

}  // namespace zorvane::relay
