#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "provider/opencode/client/backend.hpp"
#include "provider/opencode/sse.hpp"

namespace zorvane::provider::opencode {

/// Follows GET "/global/event" until the adapter ends: every event becomes an
/// "opencode/stream" event, every permission prompt an "opencode/permission" server request.
/// After each connection the server's pending prompts are read again, so that none asked
/// while the stream was down is lost. A connection that fails, is refused (401 also gives
/// "opencode server unauthorized") or ends is retried after 1, 2, 4, 8, 10, 10, … seconds,
/// the delay starting again at 1 s after every connection that opened; a stream silent
/// for longer than the idle limit is reconnected. While a started server is down the stream
/// waits, and follows it again as soon as it is started again.
boost::asio::awaitable<void> run_event_stream(std::shared_ptr<Backend> backend);

/// Handles one event of the stream: registers the thread of its session, forwards the
/// permission prompt it asks, then publishes it as "opencode/stream". Data that is not JSON
/// is dropped; an event the parser dropped is reported as "opencode/error" "opencode event
/// dropped: <why>".
void handle_sse_event(Backend& backend, const SseEvent& event);

}  // namespace zorvane::provider::opencode
