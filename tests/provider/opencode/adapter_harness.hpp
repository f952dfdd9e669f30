#pragma once

// Driving the OpenCode adapter from a test: one client on a thread of its own, as the agent runs
// it, subscribed to its events before it starts, and matchers for its events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider/opencode/client/opencode_client.hpp"
#include "tests/support/async.hpp"
#include "tests/support/async_events.hpp"

namespace zorvane::provider::opencode::testing {

/// A loopback port nothing listens on (at the moment).
std::uint16_t free_port();

/// The status of GET "/session" at 127.0.0.1:`port` from a client of its own, with Basic
/// authorization ("opencode", `password`) when given; 0 when no reply came.
unsigned session_status(std::uint16_t port, const std::optional<std::string>& password = {});

/// {"input": [one text item], "threadId"}.
Json turn_params(const std::string& thread_id, const std::string& text);

/// "opencode/stream" events of one stream ("event" or "response").
test::EventMatch stream_is(std::string stream);
/// "opencode/stream" events carrying a server event of this type.
test::EventMatch server_event_is(std::string type);
/// "opencode/error" events with this message.
test::EventMatch error_is(std::string message);

/// One adapter on one thread (the adapter's tasks cancel one another, and an Asio cancellation
/// signal must not be emitted from another thread). Destroying it destroys the client, then
/// waits for the client's tasks.
class Adapter {
 public:
  /// Creates the client, subscribes, and waits until start() has returned.
  explicit Adapter(OpenCodeSettings settings);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  Result<Json> call(const std::string& method, const Json& params);
  /// call() that fails the test (and gives null) when the call fails.
  Json ok(const std::string& method, const Json& params);
  /// Answers a permission prompt; fails the test if respond fails (it never should).
  void respond(std::uint64_t id, const Json& answer);
  /// The next event `match` accepts; null, failing the test, when none comes within `limit`.
  Json next(const test::EventMatch& match,
            std::chrono::milliseconds limit = std::chrono::seconds(15));
  /// Every event up to and including the first one `match` accepts; fails the test when none
  /// comes within `limit`.
  std::vector<Json> until(const test::EventMatch& match,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  test::AsyncPool pool_{1, std::chrono::seconds(240)};
  std::shared_ptr<OpenCodeClient> client_;
  EventReceiver events_;
};

}  // namespace zorvane::provider::opencode::testing
