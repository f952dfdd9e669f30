#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "provider/event.hpp"
#include "provider/setting_field.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/json.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"

namespace zorvane::provider {

/// Every argument, result and event is a JSON value (objects keep their keys in ascending
/// byte order).
using runtime::Json;

using EventSender = runtime::BroadcastSender<Event>;
using EventReceiver = runtime::BroadcastReceiver<Event>;

/// The smallest capacity a conversation adapter gives its event channel.
inline constexpr std::size_t kMinConversationCapacity = 16;

/// Told once that a request has been handed to the provider: whatever is handed over after it
/// reaches the provider after it. Destroying it untold tells the same.
using Handoff = runtime::OneshotSender<bool>;

/// The interface of every provider adapter. One adapter lives for the whole run and is
/// shared by reference; its operations may be awaited concurrently from several tasks.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;

  /// Performs a request: the Codex adapter completes with the app-server's whole response
  /// message, a conversation adapter with the bare result object; an Error otherwise.
  virtual boost::asio::awaitable<Result<Json>> call(std::string method, Json params) = 0;

  /// Performs a request as call() does and tells `handoff` once the request has reached the
  /// provider, so that the next message can follow it while this one's reply is awaited. A
  /// request reaches the provider when its call ends, unless the adapter knows sooner.
  virtual boost::asio::awaitable<Result<Json>> call_with_handoff(std::string method, Json params,
                                                                 Handoff handoff) {
    Result<Json> result = co_await call(std::move(method), std::move(params));
    handoff.send(true);
    co_return result;
  }

  /// Sends a one-way message; the outcome is informational only.
  virtual boost::asio::awaitable<Result<void>> notify(std::string method, Json params) = 0;

  /// Answers the "server_request" event whose payload carried `id`.
  virtual boost::asio::awaitable<Result<void>> respond(std::uint64_t id, Json result) = 0;

  /// A new receiver of every event sent from now on, in send order.
  virtual EventReceiver subscribe() = 0;
};

}  // namespace zorvane::provider
