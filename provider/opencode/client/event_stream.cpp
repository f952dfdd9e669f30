/*
 * Turns the server's global event stream into adapter events. run_event_stream loops while the
 * backend is usable. It opens GET "/global/event", re-reads the pending permission prompts once a
 * connection opens, and then lets follow feed each chunk through an SseParser into
 * handle_sse_event. Each event is placed in a thread and that thread's running turn by locate,
 * which also registers the session's thread as it goes. Prompts are forwarded before the event is
 * published, and only events that have both a thread and a running turn feed turn items.
 */
#include "provider/opencode/client/event_stream.hpp"

#include <string>
#include <utility>

#include "provider/opencode/client/permissions.hpp"
#include "provider/opencode/client/turn_items.hpp"
#include "provider/opencode/server_events.hpp"
#include "runtime/json.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;

namespace {

/// Where an event belongs.
struct Place {
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
};

/// The thread of `session_id` (the session itself for one never seen, which becomes a
/// thread of its own) and that thread's running turn.
Place locate(Backend& backend, const std::optional<std::string>& session_id) {
  // An event with no session id has no place: it is published under "-" and fed to no turn.
  if (!session_id) return {};
  // An unseen session becomes a thread of the same id: session "s1" with no known thread gives
  // thread "s1", registered to "s1".
  std::string thread_id = backend.thread_of_session(*session_id).value_or(*session_id);
  backend.register_thread(thread_id, *session_id);
  std::optional<std::string> turn_id = backend.core().turns().active_turn(thread_id);
  return {std::move(thread_id), std::move(turn_id)};
}

/// Forwards the prompts the server still waits for (GET "/permission").
asio::awaitable<void> reread_permissions(Backend& backend) {
  auto reply =
      co_await backend.unless_ended(backend.send(backend.request(net::Method::Get, "/permission")));
  // Returns quietly when the adapter ended, the request failed or the status is not 2xx; prompts
  // then arrive only through the stream itself.
  if (!reply || !*reply || !(*reply)->status.success()) co_return;
  auto pending = runtime::parse_json((*reply)->body);
  if (!pending || !pending->is_array()) co_return;
  const std::optional<std::string> asked = "permission.asked";
  for (Json& properties : *pending) {
    // Each array entry is wrapped as a "permission.asked" event with the entry as its properties,
    // so the extraction used for streamed events applies. The first-sight check in
    // forward_permission drops prompts that were already forwarded.
    const Json event{{"properties", std::move(properties)}, {"type", *asked}};
    const Place place = locate(backend, event_session_id(event));
    if (auto request = extract_permission_request(asked, event, place.thread_id, place.turn_id)) {
      forward_permission(backend, std::move(*request));
    }
  }
}

/// Reads one opened stream to its end, its failure or the adapter's end.
asio::awaitable<void> follow(Backend& backend, net::BodyStream& stream) {
  SseParser parser;
  for (;;) {
    auto chunk = co_await backend.unless_ended(stream.next_chunk());
    // Stops when the adapter ended, the read failed or no chunk is left.
    if (!chunk || !*chunk || !**chunk) co_return;
    // The parser keeps partial data between calls, so an event split over two chunks is handled
    // once, when it is complete.
    for (const SseEvent& event : parser.feed(***chunk)) handle_sse_event(backend, event);
  }
}

}  // namespace

void handle_sse_event(Backend& backend, const SseEvent& event) {
  // A dropped event has no data to place, so it is reported under thread and turn "-".
  if (event.dropped) {
    (void)backend.core().emit_error_event("-", "-", "opencode event dropped: " + *event.dropped);
    return;
  }
  auto parsed = runtime::parse_json(event.data);
  // Data that is not JSON is neither forwarded nor published.
  if (!parsed) return;
  const Json& value = unwrap_event(*parsed);
  const Place place = locate(backend, event_session_id(value));
  if (auto request =
          extract_permission_request(event.name, value, place.thread_id, place.turn_id)) {
    forward_permission(backend, std::move(*request));
  }
  StreamFields fields;
  fields.stream = "event";
  fields.event = event.name;
  fields.raw = event.data;
  fields.json = value;
  (void)backend.core().emit_stream_event(place.thread_id.value_or("-"), place.turn_id.value_or("-"),
                                         std::move(fields));
  // Only a session with a running turn feeds turn items; other events are published and nothing
  // more.
  if (place.thread_id && place.turn_id) {
    feed_turn_items(backend, *place.thread_id, *place.turn_id, value);
  }
}

asio::awaitable<void> run_event_stream(std::shared_ptr<Backend> backend) {
  std::chrono::milliseconds delay = kFirstReconnectDelay;
  // The task ends when wait_usable yields false.
  while (co_await backend->wait_usable()) {
    net::Request request = backend->request(net::Method::Get, "/global/event");
    request.headers.push_back({"Accept", "text/event-stream"});
    request.idle_timeout = backend->settings().stream_idle_limit;
    auto opened = co_await backend->unless_ended(backend->open_stream(std::move(request)));
    if (!opened) {
      delay = kFirstReconnectDelay;  // the server went down: its next start is followed at once
      continue;
    }
    // Only a 2xx connection resets the back-off and is followed; a refusal falls through to the
    // sleep.
    if (*opened && opened->value().status().success()) {
      delay = kFirstReconnectDelay;
      co_await reread_permissions(*backend);
      co_await follow(*backend, opened->value());
    } else if (*opened && opened->value().status().code == 401) {
      (void)backend->core().emit_error_event("-", "-", "opencode server unauthorized");
    }
    // Releases the finished or refused connection before sleeping, so it is not held during the
    // delay.
    opened.reset();
    // When the sleep is cut short, the delay starts again at its first value and the loop returns
    // to wait_usable.
    if (!co_await backend->sleep(delay)) {
      delay = kFirstReconnectDelay;
      continue;
    }
    // Only a full sleep grows the delay for the next attempt.
    delay = next_backoff(delay);
  }
}

}  // namespace zorvane::provider::opencode
