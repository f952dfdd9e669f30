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
#include "bin/zorvane/relay/outbox.hpp"
#include "provider/provider.hpp"
#include "runtime/async_mutex.hpp"

namespace zorvane::relay {

/// The largest envelope the agent sends: the relay refuses larger frames.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

/// What one incoming message needs besides itself; shared read-only by the reader task and
/// the request tasks it starts.
struct DispatchContext {
  std::shared_ptr<provider::ProviderClient> provider;
  std::shared_ptr<const envelope::EnvelopeCipher> cipher;
  std::shared_ptr<const std::filesystem::path> root;
  /// Held by each git request while it runs: they run one at a time, in the order they came,
  /// as git's index allows, while reads of files and directories go on beside them.
  std::shared_ptr<runtime::AsyncMutex> git_order = std::make_shared<runtime::AsyncMutex>();
};

/// Seals `reply` under event "rpc" with `routing` and queues it ahead of streamed events; a
/// reply whose envelope would pass kMaxFrameBytes is replaced by an error reply that says so.
/// Failures drop it silently. Gives the size of the reply's text (0 when nothing was queued).
std::size_t send_rpc(const envelope::EnvelopeCipher& cipher, const envelope::RoutingHint& routing,
                     const Outbox& outbox, const nlohmann::json& reply);

/// Starts handling one opened message and returns at once: each request, notification and
/// answer runs in a task of its own, which ends early when `outbox` closes (the connection is
/// over). `id_text` is the text of the message's "id" when that is a number, as it arrived.
boost::asio::awaitable<void> handle_incoming(nlohmann::json message, envelope::RoutingHint routing,
                                             const DispatchContext& context, Outbox outbox,
                                             std::optional<std::string> id_text = std::nullopt);

}  // namespace zorvane::relay
