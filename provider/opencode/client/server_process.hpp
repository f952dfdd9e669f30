#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "provider/opencode/client/backend.hpp"

namespace zorvane::provider::opencode {

/// Starts "<bin> serve ... --port <port>" unless another program already listens at the
/// server's address, with the configured password or else a new random one (which requests
/// carry from then on), then probes GET "/session" (each probe limited to a second) until the
/// server answers with a 2xx status or 401, 20 attempts 500 ms apart have failed, or the
/// server exited. Gives why it could not be started ("<host>:<port> is already in use by
/// another program", or the start error).
///
/// Once started, a task keeps the server: when it exits the backend is marked down (turns
/// running then end in error), an "opencode/error" event tells how it ended ("opencode server
/// exited: …", or "failed to start opencode server: exited during start-up: …") and when it
/// is started again, and it is started again as above after restart_delay(); once it is
/// started, the backend is usable again and an "opencode/server" event says so. After
/// kMaxStarts starts in kStartWindow it is not started again: the backend fails for good.
boost::asio::awaitable<Result<void>> launch_server(std::shared_ptr<Backend> backend);

/// The most starts of a server in kStartWindow.
inline constexpr std::size_t kMaxStarts = 5;
inline constexpr std::chrono::minutes kStartWindow{10};

/// The wait before starting again a server that was started at `starts` (oldest first; those
/// older than kStartWindow before `now` are removed): `first` doubled for each start after the
/// first in the window, or nullopt once kMaxStarts starts are in it.
std::optional<std::chrono::milliseconds> restart_delay(
    std::deque<std::chrono::steady_clock::time_point>& starts,
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds first);

}  // namespace zorvane::provider::opencode
