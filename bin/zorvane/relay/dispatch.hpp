#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bin/zorvane/envelope/envelope.hpp"
#include "bin/zorvane/relay/incoming.hpp"
#include "provider/provider.hpp"
#include "runtime/queue.hpp"

namespace zorvane::relay {

/// A sending end of a connection's outgoing queue of WebSocket text messages.
using Outbox = runtime::QueueSender<std::string>;

/// What one incoming message needs besides itself; shared read-only by the reader task and
/// the request tasks it starts.
struct DispatchContext {
  std::shared_ptr<provider::ProviderClient> provider;
  std::shared_ptr<const envelope::EnvelopeCipher> cipher;
  std::shared_ptr<const std::filesystem::path> root;
};

/// Seals `reply` under event "rpc" with `routing` and queues it; failures drop it silently.
void send_rpc(const envelope::EnvelopeCipher& cipher, const envelope::RoutingHint& routing,
              const Outbox& outbox, const nlohmann::json& reply);

/// Handles one opened message: workspace requests, notifications and answers are finished
/// before this returns; provider requests continue in a task of their own.
boost::asio::awaitable<void> handle_incoming(nlohmann::json message, envelope::RoutingHint routing,
                                             const DispatchContext& context, Outbox outbox);

}  // namespace zorvane::relay
