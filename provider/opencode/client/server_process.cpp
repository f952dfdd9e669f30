// The started server is kept by one task: it waits for the server's exit, marks the backend
// down (which ends the turns that were waiting on it and closes the gate to its address),
// waits the back-off and starts the server again with a new password, then opens the gate.
// The event stream waits for the gate to open and follows the new server.

#include "provider/opencode/client/server_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "provider/opencode/config.hpp"
#include "runtime/task.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProbeAttempts = 20;
constexpr auto kProbePause = 500ms;
constexpr auto kProbeLimit = 1s;

/// True when something accepts connections at `host`:`port` within a second. Nothing is
/// sent: the connection is closed at once.
asio::awaitable<bool> address_in_use(const std::string& host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer limit(executor, kProbeLimit);
  auto resolving = resolver.async_resolve(host, std::to_string(port), use_tuple);
  auto resolved = co_await (std::move(resolving) || limit.async_wait(use_tuple));
  if (resolved.index() != 0) co_return false;
  auto [ec, endpoints] = std::get<0>(std::move(resolved));
  if (ec) co_return false;
  for (const auto& entry : endpoints) {
    tcp::socket socket(executor);
    limit.expires_after(kProbeLimit);
    auto connecting = socket.async_connect(entry.endpoint(), use_tuple);
    auto connected = co_await (std::move(connecting) || limit.async_wait(use_tuple));
    if (connected.index() == 0 && !std::get<0>(std::get<0>(connected))) co_return true;
  }
  co_return false;
}

/// Probes until the server answers or the attempts are used up; the caller races it with the
/// server's exit.
asio::awaitable<void> wait_for_server(std::shared_ptr<Backend> backend) {
  const auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    net::Request request = backend->request(net::Method::Get, "/session");
    request.connect_timeout = kProbeLimit;
    request.total_timeout = kProbeLimit;
    auto reply = co_await backend->probe(std::move(request));
    if (reply && (reply->status.success() || reply->status.code == 401)) co_return;
    asio::steady_timer pause(executor, kProbePause);
    co_await pause.async_wait(use_tuple);
  }
}

std::string exit_text(const Result<runtime::ExitStatus>& status) {
  return status ? status->describe() : status.error().message();
}

/// A server that was started: the process, and how it ended if it did during start-up.
struct Started {
  std::shared_ptr<runtime::ChildProcess> child;
  std::optional<std::string> early_exit;
};

/// One start: the port check, the password, the process and the readiness wait.
asio::awaitable<Result<Started>> start_server(std::shared_ptr<Backend> backend) {
  using namespace asio::experimental::awaitable_operators;
  const auto [host, port] = server_address(backend->settings());
  if (co_await address_in_use(host, port)) {
    co_return Error(host + ":" + std::to_string(port) + " is already in use by another program");
  }
  auto password = backend->settings().password ? Result<std::string>(*backend->settings().password)
                                               : new_server_password();
  if (!password) co_return std::move(password).error();
  const auto executor = co_await asio::this_coro::executor;
  auto spawned =
      runtime::ChildProcess::spawn(executor, server_command(backend->settings(), *password));
  if (!spawned) co_return std::move(spawned).error();
  std::shared_ptr<runtime::ChildProcess> child(std::move(*spawned));
  backend->use_password(std::move(*password));
  // stop() ends a held server, which ends the readiness wait below too.
  (void)backend->hold_server(child);
  auto first = co_await (wait_for_server(backend) || child->wait());
  if (first.index() == 0) co_return Started{std::move(child), std::nullopt};
  co_return Started{std::move(child), exit_text(std::get<1>(first))};
}

/// "in N s" (or "in N ms" below a second).
std::string in_time(std::chrono::milliseconds delay) {
  if (delay % 1s == 0ms) return "in " + std::to_string(delay / 1s) + " s";
  return "in " + std::to_string(delay.count()) + " ms";
}

/// Waits for the server's exit and starts it again, until the client stops or the server has
/// been started too often.
asio::awaitable<void> keep_server(std::shared_ptr<Backend> backend, Started started,
                                  std::deque<Clock::time_point> starts) {
  Core& core = backend->core();
  std::string start_error;
  for (;;) {
    std::string reason;   // why the server cannot be used
    std::string message;  // what the remote user is told
    if (started.child) {
      const bool early = started.early_exit.has_value();
      std::string how;
      if (early) {
        how = *started.early_exit;
      } else {
        // Kept out of a conditional expression: GCC destroys temporaries of a co_await there
        // twice.
        auto status = co_await started.child->wait();
        how = exit_text(status);
      }
      if (backend->stopped()) co_return;
      reason = (early ? "exited during start-up: " : "exited: ") + how;
      message =
          early ? "failed to start opencode server: " + reason : "opencode server exited: " + how;
    } else {
      reason = start_error;
      message = "failed to start opencode server: " + start_error;
    }
    backend->server_down(reason);
    const auto delay = restart_delay(starts, Clock::now(), backend->settings().restart_delay);
    if (!delay) {
      backend->fail(reason);
      (void)core.emit_error_event("-", "-",
                                  message + "; it was started " + std::to_string(kMaxStarts) +
                                      " times in " + std::to_string(kStartWindow.count()) +
                                      " minutes and is not started again");
      co_return;
    }
    (void)core.emit_error_event("-", "-", message + "; starting it again " + in_time(*delay));
    if (!co_await backend->pause(*delay)) co_return;
    starts.push_back(Clock::now());
    auto next = co_await start_server(backend);
    if (backend->stopped()) co_return;
    if (!next) {
      started = {};
      start_error = next.error().message();
      continue;
    }
    started = std::move(*next);
    if (started.early_exit) continue;
    backend->server_up();
    (void)core.emit(notify_event(
        std::string(kProvider), "opencode/server",
        Json{{"message", "opencode server started again"}, {"threadId", "-"}, {"turnId", "-"}}));
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> restart_delay(std::deque<Clock::time_point>& starts,
                                                       Clock::time_point now,
                                                       std::chrono::milliseconds first) {
  while (!starts.empty() && now - starts.front() > kStartWindow) starts.pop_front();
  if (starts.size() >= kMaxStarts) return std::nullopt;
  return first * (1 << (starts.empty() ? 0 : starts.size() - 1));
}

asio::awaitable<Result<void>> launch_server(std::shared_ptr<Backend> backend) {
  std::deque<Clock::time_point> starts{Clock::now()};
  auto started = co_await start_server(backend);
  if (!started) co_return std::move(started).error();
  if (started->early_exit) backend->server_down("exited during start-up: " + *started->early_exit);
  runtime::TaskEnd end = [backend](std::exception_ptr failure) -> asio::awaitable<void> {
    if (failure) backend->fail("its keeper stopped: " + runtime::failure_text(failure));
    co_return;
  };
  runtime::spawn_task(co_await asio::this_coro::executor, "the opencode server's keeper",
                      keep_server(backend, std::move(*started), std::move(starts)), std::move(end));
  co_return Result<void>();
}

}  // namespace zorvane::provider::opencode
