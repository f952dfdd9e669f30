/*
 * Implements the adapter's shared Backend: it builds authorised requests to the OpenCode server,
 * gates sends on the lifecycle state and moves that state between its cases. Every change is made
 * under lifecycle_mutex_ and then published through the watch, so waiting tasks wake. fail() is
 * permanent, while server_down() and server_up() switch a temporary failure on and off, and stop()
 * marks the end and signals the held server. The waits subscribe before they first read the state,
 * then block on changes.
 */
#include "provider/opencode/client/backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <variant>

#include "provider/ids.hpp"
#include "provider/opencode/config.hpp"
#include "runtime/child_process.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;

namespace {

/// Whether the URL names this machine: "localhost" or a loopback address.
bool names_this_machine(const std::string& url) {
  // A URL that does not parse counts as remote, so the proxy settings apply to it.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string host = parsed->host();
  if (runtime::ascii_lower(host) == "localhost") return true;
  // Brackets around an IPv6 host such as "[::1]" are removed for make_address. Host names other
  // than localhost fail to parse and count as remote.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

Backend::Backend(OpenCodeSettings settings)
    : settings_(std::move(settings)),
      base_url_(normalize_base_url(settings_)),
      via_proxy_(!names_this_machine(base_url_)),
      auth_(basic_auth(settings_)),
      core_(std::string(kProvider), settings_.capacity),
      lifecycle_(runtime::make_watch(Lifecycle{}).first) {}

net::Request Backend::request(net::Method method, std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  net::Request request;
  request.method = method;
  request.url = base_url_ + "/" + std::string(path);
  {
    // auth_ is copied under its mutex because use_password() may replace it from another thread.
    const std::lock_guard lock(auth_mutex_);
    request.basic = auth_;
  }
  request.via_proxy = via_proxy_;
  return request;
}

void Backend::use_password(std::string password) {
  const std::lock_guard lock(auth_mutex_);
  // The username defaults to "opencode" when none is set.
  auth_ = std::pair(settings_.username.value_or("opencode"), std::move(password));
}

Result<void> Backend::check_server() const {
  if (auto reason = failure()) return Error("opencode server failed: " + *reason);
  return {};
}

asio::awaitable<Result<net::Response>> Backend::send(net::Request request) {
  // Ordinary sends pass the gate first, while probe() skips it and so reaches the server while it
  // is down.
  if (auto open = check_server(); !open) co_return std::move(open).error();
  co_return co_await http_.send(std::move(request));
}

asio::awaitable<Result<net::BodyStream>> Backend::open_stream(net::Request request) {
  if (auto open = check_server(); !open) co_return std::move(open).error();
  co_return co_await http_.open_stream(std::move(request));
}

asio::awaitable<Result<net::Response>> Backend::probe(net::Request request) {
  co_return co_await http_.send(std::move(request));
}

void Backend::fail(std::string reason) {
  const std::lock_guard lock(lifecycle_mutex_);
  Lifecycle state = lifecycle_.borrow();
  // Once a failure is lasting, later fail() calls keep the first reason.
  if (state.lasting) return;
  state.failure = std::move(reason);
  state.lasting = true;
  lifecycle_.send(std::move(state));
}

void Backend::server_down(std::string reason) {
  const std::lock_guard lock(lifecycle_mutex_);
  Lifecycle state = lifecycle_.borrow();
  // A temporary outage is not recorded after a lasting failure or a stop.
  if (state.lasting || state.stopped) return;
  state.failure = std::move(reason);
  lifecycle_.send(std::move(state));
}

void Backend::server_up() {
  const std::lock_guard lock(lifecycle_mutex_);
  Lifecycle state = lifecycle_.borrow();
  // Only a temporary failure is cleared. When there is nothing to clear, nothing is published and
  // no waiter wakes.
  if (state.lasting || state.stopped || !state.failure) return;
  state.failure.reset();
  lifecycle_.send(std::move(state));
}

bool Backend::hold_server(std::shared_ptr<runtime::ChildProcess> server) {
  const std::lock_guard lock(lifecycle_mutex_);
  // The check runs under the same mutex as stop(), so a server handed over after the stop gets
  // SIGTERM here instead of being kept.
  if (lifecycle_.borrow().stopped) {
    (void)server->signal_group(SIGTERM);
    return false;
  }
  server_ = std::move(server);
  return true;
}

void Backend::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  Lifecycle state = lifecycle_.borrow();
  state.stopped = true;
  lifecycle_.send(std::move(state));
  // Stopped is published before the signal is sent. The signal's result is ignored, and each
  // further stop() sends SIGTERM again.
  if (server_) (void)server_->signal_group(SIGTERM);
}

bool Backend::ended() const {
  const Lifecycle state = lifecycle_.borrow();
  return state.failure || state.stopped;
}

asio::awaitable<bool> Backend::wait_usable() {
  runtime::WatchReceiver<Lifecycle> changes = lifecycle_.subscribe();
  for (;;) {
    const Lifecycle state = lifecycle_.borrow();
    if (state.stopped || state.lasting) co_return false;
    if (!state.failure) co_return true;
    // A false from changed() ends the wait as unusable.
    if (!co_await changes.changed()) co_return false;
  }
}

asio::awaitable<bool> Backend::pause(std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  runtime::WatchReceiver<Lifecycle> changes = lifecycle_.subscribe();
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  for (;;) {
    const Lifecycle state = lifecycle_.borrow();
    if (state.stopped || state.lasting) co_return false;
    // The timer races the state changes. A server_down() or server_up() change only loops back to
    // check the state again on the same timer, so the sleep lasts the full delay unless a stop or
    // a lasting failure comes first.
    auto first =
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || changes.changed());
    if (first.index() == 0) co_return true;
    if (!std::get<1>(first)) co_return false;
  }
}

asio::awaitable<bool> Backend::sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Unlike pause(), this ends early on a temporary failure as well, since unless_ended() stops on
  // any ended state.
  auto waited = co_await unless_ended(timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return waited.has_value();
}

void Backend::register_thread(const std::string& thread_id, const std::string& session_id) {
  // The record's creation time is taken at registration; session_threads_ maps the session to the
  // thread as well.
  core_.threads().insert(thread_id, ThreadState{unix_millis(), session_id});
  session_threads_.insert(session_id, thread_id);
}

}  // namespace zorvane::provider::opencode
