#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/opencode/client/backend.hpp"

namespace zorvane::provider::opencode {

/// "turn/start": the shared checks, then the thread's session, then a new turn whose task
/// sends the message and reports through events. Fails with the shared texts, "opencode
/// server failed: <reason>" or the session's error.
boost::asio::awaitable<Result<Json>> start_turn(std::shared_ptr<Backend> backend,
                                                const Json& params);

/// "turn/interrupt": signals the turn's task and asks the server to abort the thread's
/// session; a failed abort is reported as an "opencode/error" event, not as the call's error.
boost::asio::awaitable<Result<Json>> interrupt_turn(std::shared_ptr<Backend> backend,
                                                    const Json& params);

}  // namespace zorvane::provider::opencode
