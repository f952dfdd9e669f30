#include "bin/zorvane/relay_link/provider_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace zorvane::relay_link {
namespace asio = boost::asio;

struct ProviderQueue::State {
  struct Entry {
    asio::awaitable<void> handover;
    std::size_t bytes;
  };

  State(std::size_t max_messages, std::size_t max_bytes)
      : max_messages(max_messages), max_bytes(max_bytes) {}

  const std::size_t max_messages;
  const std::size_t max_bytes;
  std::mutex mutex;
  // All guarded by mutex. `messages` and `bytes` count the queued entries and the one being
  // handed over.
  std::deque<Entry> entries;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool running = false;  // a worker is on its way; it alone clears this, once entries is empty
};

namespace {

asio::awaitable<void> hand_over_all(std::shared_ptr<ProviderQueue::State> state) {
  for (;;) {
    ProviderQueue::State::Entry entry;
    {
      std::lock_guard lock(state->mutex);
      if (state->entries.empty()) {
        state->running = false;
        co_return;
      }
      entry = std::move(state->entries.front());
      state->entries.pop_front();
    }
    try {
      co_await std::move(entry.handover);
    } catch (const std::exception&) {
      // The message is dropped, as failures of one message are; the next goes on.
    }
    std::lock_guard lock(state->mutex);
    --state->messages;
    state->bytes -= entry.bytes;
  }
}

}  // namespace

ProviderQueue::ProviderQueue(std::size_t max_messages, std::size_t max_bytes)
    : state_(std::make_shared<State>(max_messages, max_bytes)) {}

bool ProviderQueue::push(asio::any_io_executor executor, asio::awaitable<void> handover,
                         std::size_t bytes) const {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->messages >= state_->max_messages ||
        (state_->messages > 0 && state_->bytes + bytes > state_->max_bytes)) {
      return false;
    }
    ++state_->messages;
    state_->bytes += bytes;
    state_->entries.push_back(State::Entry{std::move(handover), bytes});
    start = !std::exchange(state_->running, true);
  }
  if (start) asio::co_spawn(std::move(executor), hand_over_all(state_), asio::detached);
  return true;
}

std::string ProviderQueue::full_message() const {
  return "too many messages waiting for the provider (at most " +
         std::to_string(state_->max_messages) + " or " + std::to_string(state_->max_bytes) +
         " bytes)";
}

}  // namespace zorvane::relay_link
