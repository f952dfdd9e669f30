#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bin/zorvane/relay_link/incoming.hpp"
#include "bin/zorvane/relay_link/outbox.hpp"
#include "bin/zorvane/relay_link/provider_queue.hpp"
#include "bin/zorvane/relay_link/session_layer.hpp"
#include "envelope/seal.hpp"
#include "provider/provider.hpp"
#include "runtime/async_mutex.hpp"

namespace zorvane::relay_link {

/// What one incoming message needs besides itself; shared read-only by the reader task and
/// the request tasks it starts.
struct DispatchContext {
  std::shared_ptr<provider::ProviderClient> provider;
  std::shared_ptr<const envelope::EnvelopeCipher> cipher;
  std::shared_ptr<const std::filesystem::path> root;
  /// Held by each git request while it runs: they run one at a time, in the order they came,
  /// as git's index allows, while reads of files and directories go on beside them.
  std::shared_ptr<runtime::AsyncMutex> git_order = std::make_shared<runtime::AsyncMutex>();
  /// The answer to "agent/info": what the agent tells a console about itself (its provider and
  /// working directory). Null when not known.
  std::shared_ptr<const nlohmann::json> agent_info;
  /// Every request, notification and answer for the provider passes through it, in order.
  std::shared_ptr<const ProviderQueue> to_provider = std::make_shared<const ProviderQueue>();
  /// The session layer every reply goes through; none: replies are sealed and queued on their
  /// connection's outbox directly.
  std::shared_ptr<SessionLayer> session;
};

/// Seals `reply` under event "rpc" with `routing` and queues it ahead of streamed events; a
/// reply whose envelope would pass kMaxFrameBytes is replaced by an error reply that says so.
/// Failures drop it silently. Gives the size of the reply's text (0 when nothing was queued).
std::size_t send_rpc(const envelope::EnvelopeCipher& cipher, const envelope::RoutingHint& routing,
                     const Outbox& outbox, const nlohmann::json& reply);

/// As send_rpc, through the context's session layer when it has one (which numbers the reply
/// once a console has said hello); a reply too large for a frame is refused the same way.
std::size_t reply_to(const DispatchContext& context, const envelope::RoutingHint& routing,
                     const Outbox& outbox, const nlohmann::json& reply);

/// Starts handling one opened message and returns at once. A request "agent/info" is answered by
/// the agent itself from the context. Requests, notifications and answers
/// for the provider join the context's provider queue and reach the provider in the order they
/// came, also when their connection ends meanwhile; a request's reply goes to `outbox`, and is
/// dropped when that has closed. A request that finds the queue full is refused with the
/// queue's message; a notification or answer is dropped. Workspace requests run in tasks of
/// their own beside the queue, which end early when `outbox` closes (the connection is over).
/// `id_text` is the text of the message's "id" when that is a number, as it arrived; `bytes` is
/// the size of the message's text, counted against the provider queue's bound. A `lasting`
/// message (a numbered one, which the console never sends again once delivered) is handled to
/// the end whatever becomes of its connection; its reply goes through the session layer.
boost::asio::awaitable<void> handle_incoming(nlohmann::json message, envelope::RoutingHint routing,
                                             const DispatchContext& context, Outbox outbox,
                                             std::optional<std::string> id_text = std::nullopt,
                                             std::size_t bytes = 0, bool lasting = false);

}  // namespace zorvane::relay_link
