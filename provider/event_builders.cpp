/*
 * Builds the JSON values of provider events: each is an object with a "kind" and either a
 * "payload" or a few flat members. Every text argument goes through text(), so invalid UTF-8 is
 * stored in lossy form rather than left raw. The turn, error and stream builders first make params
 * holding "threadId" and "turnId", add their own members, and then wrap them with notify_event
 * together with the provider and method. publish turns a finished value into an Event and hands it
 * to an EventSender.
 */
#include "provider/event_builders.hpp"

#include <utility>

#include "runtime/utf8.hpp"

namespace zorvane::provider {
namespace {

// Valid bytes are copied unchanged; anything else goes through runtime::utf8_lossy, so
// Event::text() can later write the string.
Json text(std::string_view bytes) {
  if (runtime::is_valid_utf8(bytes)) return std::string(bytes);
  return runtime::utf8_lossy(bytes);
}

// `kind` is stored without text() because every caller passes a string literal.
Json with_payload(const char* kind, Json payload) {
  // Member by member, so that the payload is moved, never copied.
  Json event = Json::object();
  event["kind"] = kind;
  event["payload"] = std::move(payload);
  return event;
}

Json turn_params(std::string_view thread_id, std::string_view turn_id) {
  return Json{{"threadId", text(thread_id)}, {"turnId", text(turn_id)}};
}

}  // namespace

Json notify_event(Json payload) {
  return with_payload("notify", std::move(payload));
}

// The inner braces make an object because each element is a key/value pair with a string key.
Json notify_event(std::string_view provider, std::string_view method, Json params) {
  return Json{{"kind", "notify"},
              {"provider", text(provider)},
              {"payload", {{"method", text(method)}, {"params", std::move(params)}}}};
}

Json server_request_event(Json payload) {
  return with_payload("server_request", std::move(payload));
}

// `id` is stored as an unsigned 64-bit number; unlike the other notify overload, no "provider"
// member is added.
Json server_request_event(std::uint64_t id, std::string_view method, Json params) {
  return with_payload("server_request",
                      {{"id", id}, {"method", text(method)}, {"params", std::move(params)}});
}

Json orphan_response_event(Json payload) {
  return with_payload("orphan_response", std::move(payload));
}

Json unknown_event(Json payload) {
  return with_payload("unknown", std::move(payload));
}

// Both the raw line and the parser's message are sanitised, since the raw line is the very text
// that failed to parse.
Json parse_error_event(std::string_view raw, std::string_view error) {
  return Json{{"kind", "parse_error"}, {"raw", text(raw)}, {"error", text(error)}};
}

Json codex_stderr_event(std::string_view line) {
  return Json{{"kind", "codex_stderr"}, {"line", text(line)}};
}

Json codex_stdout_closed_event() {
  return Json{{"kind", "codex_stdout_closed"}};
}

Json codex_exit_event(std::string_view status) {
  return Json{{"kind", "codex_exit"}, {"status", text(status)}};
}

Json codex_exit_event(std::string_view status, std::string_view provider,
                      std::string_view thread_id) {
  return Json{{"kind", "codex_exit"},
              {"provider", text(provider)},
              {"status", text(status)},
              {"threadId", text(thread_id)}};
}

// "status" is added only when given. For example, ("gemini", "turn/completed", "t1", "u1",
// "failed") gives {"kind": "notify", "provider": "gemini", "payload": {"method": "turn/completed",
// "params": {"threadId": "t1", "turnId": "u1", "status": "failed"}}}.
Json turn_event(std::string_view provider, std::string_view method, std::string_view thread_id,
                std::string_view turn_id, std::optional<std::string_view> status) {
  Json params = turn_params(thread_id, turn_id);
  if (status) params["status"] = text(*status);
  return notify_event(provider, method, std::move(params));
}

Json turn_started_event(std::string_view provider, std::string_view thread_id,
                        std::string_view turn_id) {
  return turn_event(provider, "turn/started", thread_id, turn_id);
}

Json turn_completed_event(std::string_view provider, std::string_view thread_id,
                          std::string_view turn_id, std::string_view status) {
  return turn_event(provider, "turn/completed", thread_id, turn_id, status);
}

Json error_event(std::string_view provider, std::string_view thread_id, std::string_view turn_id,
                 std::string_view message) {
  Json params = turn_params(thread_id, turn_id);
  params["message"] = text(message);
  // The method comes from the provider name: "gemini" gives "gemini/error".
  return notify_event(provider, std::string(provider) + "/error", std::move(params));
}

Json stream_event(std::string_view provider, std::string_view thread_id, std::string_view turn_id,
                  StreamFields fields) {
  Json params = turn_params(thread_id, turn_id);
  params["stream"] = text(fields.stream);
  if (fields.event) params["event"] = text(*fields.event);
  if (fields.raw) params["raw"] = text(*fields.raw);
  // `json` is moved in as it is; only the string fields pass through text().
  if (fields.json) params["json"] = std::move(*fields.json);
  return notify_event(provider, std::string(provider) + "/stream", std::move(params));
}

// Wraps the value in Event::from_json once, so every receiver shares that single event.
Result<void> publish(const EventSender& events, Json event) {
  return publish(events, Event::from_json(std::move(event)));
}

Result<void> publish(const EventSender& events, Event event) {
  // send() returns false when no receiver exists; the event is then dropped.
  if (!events.send(std::move(event))) return Error("channel closed");
  return {};
}

}  // namespace zorvane::provider
