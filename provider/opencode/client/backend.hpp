#pragma once

// The adapter's shared state. The client and every task it starts (turns, the event stream,
// the watcher of a started server) hold one Backend by shared pointer; every member is safe
// to use from any thread.
//
// Requests go through one gate: while the server the adapter started is down (it exited and
// is not started again yet, or for good), nothing but readiness probes may reach its address,
// which another program may hold by then, so every other request fails with the reason
// instead. The same state ends every wait of the tasks when the server goes down or the
// client goes away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "provider/conversation/approvals.hpp"
#include "provider/conversation/core.hpp"
#include "provider/opencode/client/turn_items.hpp"
#include "provider/opencode/opencode.hpp"
#include "provider/opencode/server_events.hpp"
#include "runtime/concurrent_map.hpp"
#include "runtime/net/client.hpp"
#include "runtime/watch.hpp"

namespace zorvane::runtime {
class ChildProcess;
}

namespace zorvane::provider::opencode {

struct ThreadState {
  std::uint64_t created_ms = 0;
  std::string session_id;
};

struct TurnHandle {
  runtime::WatchSender<bool> interrupt;  ///< set to true to interrupt; dropping it ends the turn
};

using Core = conversation::ConversationCore<ThreadState, TurnHandle>;

/// What ends the adapter's waits: the failure of the server it started, or its own end.
struct Lifecycle {
  std::optional<std::string> failure;  ///< why the started server cannot be used now
  bool lasting = false;                ///< the failure lasts: the server is not started again
  bool stopped = false;                ///< the client is gone
};

class Backend {
 public:
  explicit Backend(OpenCodeSettings settings);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const OpenCodeSettings& settings() const { return settings_; }
  /// The server's URL, never ending in "/".
  const std::string& base_url() const { return base_url_; }
  Core& core() { return core_; }

  /// A request for `path` (leading slashes removed, joined to the base URL with one "/"),
  /// with Basic authorization when a password is set or was made for the started server.
  runtime::net::Request request(runtime::net::Method method, std::string_view path) const;
  /// The password of every later request, for the server started with it.
  void use_password(std::string password);
  /// Sends `request`, or fails with "opencode server failed: <reason>" once the started
  /// server has failed.
  boost::asio::awaitable<Result<runtime::net::Response>> send(runtime::net::Request request);
  /// Opens a streamed reply, through the same gate as send().
  boost::asio::awaitable<Result<runtime::net::BodyStream>> open_stream(
      runtime::net::Request request);
  /// Sends a readiness probe, which passes the gate.
  boost::asio::awaitable<Result<runtime::net::Response>> probe(runtime::net::Request request);

  /// Why the started server cannot be used, while it cannot.
  std::optional<std::string> failure() const { return lifecycle_.borrow().failure; }
  /// Error("opencode server failed: <reason>") while the started server cannot be used.
  Result<void> check_server() const;
  /// Marks the started server failed for good; the first such reason stays.
  void fail(std::string reason);
  /// Marks the started server down until server_up(): it exited and is started again.
  void server_down(std::string reason);
  /// Marks the started server usable again, unless it failed for good or the client stopped.
  void server_up();
  /// Keeps `server` as the started server, which stop() ends; false (and the server sent
  /// SIGTERM) when the client has stopped already.
  bool hold_server(std::shared_ptr<runtime::ChildProcess> server);
  /// Ends the waits of every task and sends the started server's group SIGTERM; called when
  /// the client goes away.
  void stop();
  /// True while the server cannot be used, or once the client stopped.
  bool ended() const;
  /// True once the client stopped.
  bool stopped() const { return lifecycle_.borrow().stopped; }
  /// Waits while the started server is down but will be started again; true once it can be
  /// used, false once it failed for good or the client stopped.
  boost::asio::awaitable<bool> wait_usable();
  /// Sleeps for `delay` whatever the server does; false when the client stopped or the server
  /// failed for good meanwhile.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds delay);

  /// Runs `op` unless or until the server fails or the client stops; nullopt then (`op` is
  /// cancelled).
  template <class T>
  boost::asio::awaitable<std::optional<T>> unless_ended(boost::asio::awaitable<T> op);
  /// Sleeps for `delay`; false when the wait was ended instead.
  boost::asio::awaitable<bool> sleep(std::chrono::milliseconds delay);

  /// Records the thread of a session: makes the thread's record (with this session) when it
  /// has none, and maps the session to the thread in every case.
  void register_thread(const std::string& thread_id, const std::string& session_id);
  /// The thread a session was last registered with.
  std::optional<std::string> thread_of_session(const std::string& session_id) const {
    return session_threads_.get(session_id);
  }

  /// The items of the running turns.
  TurnItemsTable& turn_items() { return turn_items_; }

  /// Permission prompts forwarded to the remote user and not answered yet.
  conversation::PendingApprovals<PermissionRequest>& pending_permissions() { return pending_; }
  /// Adds the key of a forwarded prompt; false when it was forwarded before.
  bool first_sight(const std::string& key) { return seen_.try_insert(key, true); }

 private:
  const OpenCodeSettings settings_;
  const std::string base_url_;
  /// Whether the proxy variables apply to the server: not to one on this machine.
  const bool via_proxy_;
  mutable std::mutex auth_mutex_;  // guards auth_
  std::optional<std::pair<std::string, std::string>> auth_;
  Core core_;
  runtime::net::Client http_;
  std::mutex lifecycle_mutex_;  // serialises the changes of lifecycle_ and guards server_
  runtime::WatchSender<Lifecycle> lifecycle_;
  std::shared_ptr<runtime::ChildProcess> server_;  // the started server, once there is one
  runtime::ConcurrentMap<std::string, std::string> session_threads_;  // session -> thread
  conversation::PendingApprovals<PermissionRequest> pending_;
  runtime::ConcurrentMap<std::string, bool> seen_;  // "<session>::<permission>" forwarded
  TurnItemsTable turn_items_;
};

namespace detail {

/// `op`'s value in an optional: a value that is itself a variant is not flattened into the
/// variant of a race.
template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> Backend::unless_ended(boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  runtime::WatchReceiver<Lifecycle> changes = lifecycle_.subscribe();
  if (ended()) co_return std::nullopt;
  auto winner = co_await (detail::boxed(std::move(op)) || changes.changed());
  if (winner.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(winner));
}

}  // namespace zorvane::provider::opencode
