#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace zorvane::relay_link {

/// The most messages that may wait for the provider at once.
inline constexpr std::size_t kProviderQueueMessages = 1024;
/// The most bytes of message text that may wait for the provider at once.
inline constexpr std::size_t kProviderQueueBytes = 64 * 1024 * 1024;

/// What the remote side sends to the provider, handed over strictly in the order it came: each
/// message is a handover (a task that completes once the message has reached the provider),
/// and one worker runs them one after another. A provider that stops reading holds up only
/// this queue, never the connection that feeds it; the queue is bounded, and a message that
/// would pass the bound is refused. The worker is started by the push that finds the queue idle
/// and ends when it has emptied the queue. Any thread may push.
class ProviderQueue {
 public:
  explicit ProviderQueue(std::size_t max_messages = kProviderQueueMessages,
                         std::size_t max_bytes = kProviderQueueBytes);

  /// Queues `handover` behind every earlier one, counting `bytes` (the message's text) against
  /// the bound until it has completed; starts the worker on `executor` when none runs. False,
  /// and `handover` dropped unstarted, when the queue is full. What a handover throws ends it
  /// alone.
  bool push(boost::asio::any_io_executor executor, boost::asio::awaitable<void> handover,
            std::size_t bytes) const;

  /// The refusal for a request that found the queue full.
  std::string full_message() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::relay_link
