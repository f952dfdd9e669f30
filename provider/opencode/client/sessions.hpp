#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "provider/opencode/client/backend.hpp"

namespace zorvane::provider::opencode {

/// The session of a thread: the recorded one; else the server's session named like the
/// thread (GET "/session/<thread>"); else a new session (POST "/session" {}). Fails with the
/// creation's error or "missing session id".
boost::asio::awaitable<Result<std::string>> ensure_session(Backend& backend,
                                                           const std::string& thread_id);

/// "thread/list": the server's sessions, each under the thread it belongs to (a session seen
/// for the first time becomes a thread of its own name); the local table when the server
/// lists none or cannot be asked. Never fails.
boost::asio::awaitable<Json> list_threads(Backend& backend);

/// "thread/read" or, with `resume`, "thread/resume" of params "threadId": {"threadId",
/// "sessionId", "turns", "memory": true}, the turns read from the session's messages on the
/// server (the transcript of this run when the server does not give them).
boost::asio::awaitable<Result<Json>> read_thread(Backend& backend, const Json& params, bool resume);

}  // namespace zorvane::provider::opencode
