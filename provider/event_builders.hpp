#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.hpp"

namespace zorvane::provider {

// Builders of provider events. Text arguments that are not valid UTF-8 are stored with
// each invalid sequence replaced by U+FFFD, so that every event can be serialised.

/// {"kind": "notify", "payload": payload}: a one-way message as the provider sent it.
Json notify_event(Json payload);

/// {"kind": "notify", "provider": provider, "payload": {"method": method, "params": params}}.
Json notify_event(std::string_view provider, std::string_view method, Json params);

/// {"kind": "server_request", "payload": payload}: a request as the provider sent it.
Json server_request_event(Json payload);

/// {"kind": "server_request", "payload": {"id": id, "method": method, "params": params}}.
Json server_request_event(std::uint64_t id, std::string_view method, Json params);

/// {"kind": "orphan_response", "payload": payload}: a response no request was waiting for.
Json orphan_response_event(Json payload);

/// {"kind": "unknown", "payload": payload}: a message that fits no other kind.
Json unknown_event(Json payload);

/// {"kind": "parse_error", "raw": raw, "error": error}: an output line that is not JSON.
Json parse_error_event(std::string_view raw, std::string_view error);

/// {"kind": "codex_stderr", "line": line}.
Json codex_stderr_event(std::string_view line);

/// {"kind": "codex_stdout_closed"}.
Json codex_stdout_closed_event();

/// {"kind": "codex_exit", "status": status}.
Json codex_exit_event(std::string_view status);

/// {"kind": "codex_exit", "provider": provider, "status": status, "threadId": thread_id}:
/// the worker process of one thread ended.
Json codex_exit_event(std::string_view status, std::string_view provider,
                      std::string_view thread_id);

/// A conversation adapter's notification whose params carry "threadId" and "turnId" and,
/// when given, "status".
Json turn_event(std::string_view provider, std::string_view method, std::string_view thread_id,
                std::string_view turn_id, std::optional<std::string_view> status = std::nullopt);

/// "turn/started" of a conversation adapter.
Json turn_started_event(std::string_view provider, std::string_view thread_id,
                        std::string_view turn_id);

/// "turn/completed" of a conversation adapter with its status text.
Json turn_completed_event(std::string_view provider, std::string_view thread_id,
                          std::string_view turn_id, std::string_view status);

/// "<provider>/error" with "threadId", "turnId" and "message".
Json error_event(std::string_view provider, std::string_view thread_id, std::string_view turn_id,
                 std::string_view message);

/// The optional members of a "<provider>/stream" event; each goes into params only when set.
struct StreamFields {
  std::string stream;
  std::optional<std::string> event;
  std::optional<std::string> raw;
  std::optional<Json> json;
};

/// "<provider>/stream" with "threadId", "turnId", "stream" and the fields that are set.
Json stream_event(std::string_view provider, std::string_view thread_id, std::string_view turn_id,
                  StreamFields fields);

/// Publishes `event` as one shared immutable copy; Error("channel closed") when no receiver
/// exists (the event is then dropped).
Result<void> publish(const EventSender& events, Json event);

/// Publishes an event already made; Error("channel closed") when no receiver exists.
Result<void> publish(const EventSender& events, Event event);

}  // namespace zorvane::provider
