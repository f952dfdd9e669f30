#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/opencode/client/backend.hpp"
#include "runtime/child_process.hpp"

namespace zorvane::provider::opencode {

/// Starts "<bin> serve ... --port <port>" unless another program already listens at the
/// server's address, then probes GET "/session" (each probe limited to a second) until the
/// server answers with a 2xx status or 401, 20 attempts 500 ms apart have failed, or the
/// server failed. A task reaps the server: when it exits, the backend is marked failed and an
/// "opencode/error" event tells how it ended ("failed to start opencode server: exited during
/// start-up: …" while this waits, "opencode server exited: …" later). Gives the running child,
/// or why it could not be started ("<host>:<port> is already in use by another program", or
/// the start error).
boost::asio::awaitable<Result<std::shared_ptr<runtime::ChildProcess>>> launch_server(
    std::shared_ptr<Backend> backend);

}  // namespace zorvane::provider::opencode
