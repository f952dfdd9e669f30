#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <memory>

#include "provider/codex/client/pending.hpp"
#include "provider/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child_process.hpp"
#include "runtime/lines.hpp"

namespace zorvane::provider::codex {

/// What the client shares with its background tasks.
struct Shared {
  explicit Shared(EventSender sender) : events(std::move(sender)) {}
  const EventSender events;
  PendingRequests pending;
};

/// The app-server process; the lock is held by wait_loop for as long as it waits.
struct ChildSlot {
  runtime::AsyncMutex lock;
  std::unique_ptr<runtime::ChildProcess> process;  // guarded by lock
};

/// Routes every output line: responses to their waiting requests, everything else as events.
/// At the end of the output publishes "codex_stdout_closed" and fails every waiting request.
boost::asio::awaitable<void> reader_loop(runtime::LineReader<boost::asio::readable_pipe> out,
                                         std::shared_ptr<Shared> shared);

/// Shows and publishes the app-server's standard-error lines that are worth reporting.
boost::asio::awaitable<void> stderr_loop(runtime::LineReader<boost::asio::readable_pipe> err,
                                         std::shared_ptr<Shared> shared);

/// Waits for the app-server to end and publishes "codex_exit" with how it ended.
boost::asio::awaitable<void> wait_loop(std::shared_ptr<ChildSlot> child,
                                       std::shared_ptr<Shared> shared);

}  // namespace zorvane::provider::codex
