#include "provider/opencode/client/server_process.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "provider/opencode/config.hpp"
#include "runtime/task.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

/// Whether wait_for_server() has returned for the started server.
struct Startup {
  std::atomic<bool> over{false};
};

asio::awaitable<void> reap_server(std::shared_ptr<Backend> backend,
                                  std::shared_ptr<runtime::ChildProcess> child,
                                  std::shared_ptr<Startup> startup) {
  auto status = co_await child->wait();
  const std::string how = status ? status->describe() : status.error().message();
  const bool during_startup = !startup->over.load();
  const std::string reason = (during_startup ? "exited during start-up: " : "exited: ") + how;
  const bool stopping = backend->ended();
  backend->fail(reason);
  if (stopping) co_return;
  const std::string message = during_startup ? "failed to start opencode server: " + reason
                                             : "opencode server exited: " + how;
  (void)backend->core().emit_error_event("-", "-", message);
}

/// Probes until the server answers, the attempts are used up or the server failed.
asio::awaitable<void> wait_for_server(std::shared_ptr<Backend> backend) {
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    net::Request request = backend->request(net::Method::Get, "/session");
    request.connect_timeout = kProbeLimit;
    request.total_timeout = kProbeLimit;
    auto reply = co_await backend->unless_ended(backend->probe(std::move(request)));
    if (!reply) co_return;
    if (*reply && ((*reply)->status.success() || (*reply)->status.code == 401)) co_return;
    if (!co_await backend->sleep(kProbePause)) co_return;
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<runtime::ChildProcess>>> launch_server(
    std::shared_ptr<Backend> backend) {
  const auto [host, port] = server_address(backend->settings());
  if (co_await address_in_use(host, port)) {
    co_return Error(host + ":" + std::to_string(port) + " is already in use by another program");
  }
  const auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, server_command(backend->settings()));
  if (!child) co_return std::move(child).error();
  std::shared_ptr<runtime::ChildProcess> server(std::move(*child));
  auto startup = std::make_shared<Startup>();
  runtime::TaskEnd end = [backend](std::exception_ptr failure) -> asio::awaitable<void> {
    if (failure) backend->fail("its watcher stopped: " + runtime::failure_text(failure));
    co_return;
  };
  runtime::spawn_task(executor, "the opencode server's exit watcher",
                      reap_server(backend, server, startup), std::move(end));
  co_await wait_for_server(backend);
  startup->over.store(true);
  co_return server;
}

}  // namespace zorvane::provider::opencode
