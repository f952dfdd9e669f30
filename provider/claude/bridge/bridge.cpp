// Each connection is served on a strand of its own by two tasks: the reader, which checks the
// hello and turns permission requests into approvals, and the writer, the only one to write
// the socket, fed by the connection's queue. The reader's end unregisters the connection,
// which closes the queue and so ends the writer, the last holder of the socket.
//
// The listener lives while some turn holds a Listening; each listener has an accept loop of
// its own on the accept strand, where it is also closed. Until its hello, a connection is on
// the waiting list, from which a newer one or the listener's close may evict it: the socket is
// then closed on the connection's strand, which ends its pending read.

#include "provider/claude/bridge/bridge.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "provider/claude/bridge/permission_decision.hpp"
#include "provider/event_builders.hpp"
#include "runtime/console.hpp"
#include "runtime/json.hpp"
#include "runtime/json_lines.hpp"
#include "runtime/lines.hpp"
#include "runtime/random.hpp"
#include "runtime/signals.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::claude {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kDisconnected = "permission bridge disconnected";
/// How long the accept loop rests after a failed accept (out of descriptors, for example).
constexpr std::chrono::milliseconds kAcceptPause{200};

Error os_error(int code) {
  return Error::from(std::error_code(code, std::system_category()));
}

/// Writes the connection's queued messages until the queue closes or a write fails.
asio::awaitable<void> write_lines(std::shared_ptr<tcp::socket> socket,
                                  runtime::QueueReceiver<Json> outgoing) {
  (void)co_await runtime::write_json_lines(*socket, outgoing);
}

/// This executable's path as UTF-8 text, else "zv".
std::string own_executable() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !runtime::is_valid_utf8(path.native())) return "zv";
  return path.native();
}

/// A listener on 127.0.0.1 at a port the system chooses, accepting without blocking.
Result<tcp::acceptor> open_listener(const asio::any_io_executor& ex) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno).wrap("permission bridge: cannot open a socket");
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::from(ec).wrap("permission bridge: cannot open a socket");
  }
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (ec) return Error::from(ec).wrap("permission bridge: cannot listen on 127.0.0.1");
  return acceptor;
}

}  // namespace

Result<std::shared_ptr<ClaudeMcpBridge>> ClaudeMcpBridge::start(asio::any_io_executor ex,
                                                                std::string command,
                                                                EventSender events) {
  runtime::ignore_sigpipe();
  if (command.empty()) command = own_executable();
  return std::shared_ptr<ClaudeMcpBridge>(
      new ClaudeMcpBridge(ex, std::move(command), std::move(events)));
}

ClaudeMcpBridge::ClaudeMcpBridge(asio::any_io_executor ex, std::string command, EventSender events)
    : executor_(ex),
      accept_strand_(asio::make_strand(ex)),
      token_(runtime::new_uuid_v4()),
      command_(std::move(command)),
      events_(std::move(events)) {}

Result<ClaudeMcpBridge::Listening> ClaudeMcpBridge::listen() {
  const std::lock_guard lock(listen_mutex_);
  if (stopped_) return Error("permission bridge: stopped");
  if (listeners_ == 0) {
    auto opened = open_listener(accept_strand_);
    if (!opened.ok()) return std::move(opened).error();
    boost::system::error_code ec;
    const tcp::endpoint local = opened->local_endpoint(ec);
    if (ec) return Error::from(ec).wrap("permission bridge: cannot read its local address");
    acceptor_ = std::make_shared<tcp::acceptor>(std::move(*opened));
    port_.store(local.port());
    asio::co_spawn(accept_strand_, accept_loop(shared_from_this(), acceptor_), asio::detached);
  }
  ++listeners_;
  return Listening(shared_from_this());
}

void ClaudeMcpBridge::release() {
  const std::lock_guard lock(listen_mutex_);
  if (--listeners_ == 0) close_listener();
}

void ClaudeMcpBridge::close_listener() {
  port_.store(0);
  if (auto acceptor = std::exchange(acceptor_, nullptr)) {
    asio::post(accept_strand_, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (const Waiting& waiting : waiting_) close_waiting(waiting);
  waiting_.clear();
}

bool ClaudeMcpBridge::add_waiting(Waiting waiting, const std::shared_ptr<tcp::acceptor>& from) {
  const std::lock_guard lock(listen_mutex_);
  // Accepted by a listener that has been let go of since (its close is still on its way to the
  // accept strand): the connection goes with it.
  if (acceptor_ != from) return false;
  waiting_.push_back(std::move(waiting));
  if (waiting_.size() <= kMaxWaitingHellos) return true;
  close_waiting(waiting_.front());
  waiting_.pop_front();
  return true;
}

void ClaudeMcpBridge::remove_waiting(std::uint64_t id) {
  const std::lock_guard lock(listen_mutex_);
  std::erase_if(waiting_, [id](const Waiting& waiting) { return waiting.id == id; });
}

void ClaudeMcpBridge::close_waiting(const Waiting& waiting) {
  asio::post(waiting.strand, [socket = waiting.socket] {
    if (const auto open = socket.lock()) {
      boost::system::error_code ignored;
      open->close(ignored);
    }
  });
}

Json ClaudeMcpBridge::build_mcp_config(std::string_view thread_id, std::string_view turn_id) const {
  Json env{{"ZV_MCP_BRIDGE", "127.0.0.1:" + std::to_string(port())},
           {"ZV_MCP_TOKEN", token_},
           {"ZV_THREAD_ID", thread_id},
           {"ZV_TURN_ID", turn_id}};
  Json server{{"args", Json::array({"mcp"})}, {"command", command_}, {"env", std::move(env)}};
  return Json{{"mcpServers", {{std::string(kServerName), std::move(server)}}}};
}

std::string ClaudeMcpBridge::permission_tool() {
  return "mcp__" + std::string(kServerName) + "__" + std::string(kToolName);
}

void ClaudeMcpBridge::stop() {
  const std::lock_guard lock(listen_mutex_);
  stopped_ = true;
  close_listener();
}

bool ClaudeMcpBridge::token_matches(std::string_view token) const {
  return token.size() == token_.size() &&
         CRYPTO_memcmp(token.data(), token_.data(), token_.size()) == 0;
}

asio::awaitable<void> ClaudeMcpBridge::accept_loop(std::shared_ptr<ClaudeMcpBridge> self,
                                                   std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto strand = asio::make_strand(self->executor_);
        auto socket = std::make_shared<tcp::socket>(strand);
        socket->assign(tcp::v4(), fd, ec);
        if (ec) {
          ::close(fd);
          continue;
        }
        const std::uint64_t id = self->next_connection_.fetch_add(1);
        if (!self->add_waiting(Waiting{id, strand, socket}, acceptor)) {
          socket->close(ec);
          continue;
        }
        asio::co_spawn(strand, serve(self, std::move(socket), id), asio::detached);
        continue;
      }
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) continue;
      ec.assign(code, boost::system::system_category());
    }
    // A failed accept must not end approvals for the rest of the run: say so and go on.
    runtime::print(stderr, "permission bridge: accept failed: " + ec.message() + "\n");
    asio::steady_timer pause(self->accept_strand_, kAcceptPause);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> ClaudeMcpBridge::serve(std::shared_ptr<ClaudeMcpBridge> self,
                                             std::shared_ptr<tcp::socket> socket,
                                             std::uint64_t connection) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  runtime::LineReader<runtime::SharedStream<tcp::socket>> reader({socket}, kMaxHello);
  asio::steady_timer deadline(ex, kHelloDeadline);
  auto first = co_await (reader.next() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  self->remove_waiting(connection);
  if (first.index() != 0) co_return;  // no hello in time
  const auto& line = std::get<0>(first);
  if (!line.ok() || !line->has_value() || (*line)->cut > 0) co_return;
  auto hello = bridge::read_hello((*line)->text);
  if (!hello || !self->token_matches(hello->token)) co_return;
  reader.set_max_line(runtime::kMaxLine);
  const std::string id = runtime::new_uuid_v4();
  auto [outgoing, incoming] = runtime::make_queue<Json>();
  self->connections_.insert(
      id, Connection{std::move(hello->thread_id), std::move(hello->turn_id), std::move(outgoing)});
  asio::co_spawn(ex, write_lines(socket, std::move(incoming)), asio::detached);
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line.ok() || !line->has_value()) break;
    if (auto request = bridge::read_permission_request(**line)) {
      self->emit_permission_request(id, std::move(*request));
    }
  }
  self->connections_.remove(id);
  const auto orphans = self->pending_.take_if(
      [&id](std::uint64_t, const Pending& pending) { return pending.connection_id == id; });
  for (const auto& [approval, pending] : orphans) {
    self->report_disconnected(pending.thread_id, pending.turn_id);
  }
}

void ClaudeMcpBridge::emit_permission_request(const std::string& connection_id,
                                              bridge::PermissionRequest request) {
  auto turn = connections_.with(connection_id, [](Connection& connection) {
    return std::pair(connection.thread_id, connection.turn_id);
  });
  if (!turn) return;
  Pending pending{connection_id, std::move(request.request_id), turn->first, turn->second,
                  std::move(request.arguments)};
  Json params{{"arguments", pending.arguments},
              {"requestId", pending.request_id},
              {"threadId", pending.thread_id},
              {"toolName", std::move(request.tool_name)},
              {"turnId", pending.turn_id}};
  const std::uint64_t approval = pending_.add(std::move(pending));
  (void)publish(events_, server_request_event(approval, "claude/approval", std::move(params)));
}

void ClaudeMcpBridge::resolve(std::uint64_t id, const Json& answer) {
  std::optional<Pending> pending = pending_.take(id);
  if (!pending) return;
  Json message = bridge::write_permission_response(
      {pending->request_id, map_permission_decision(answer, pending->arguments)});
  const bool queued = connections_
                          .with(pending->connection_id,
                                [&message](Connection& connection) {
                                  return connection.outgoing.send(std::move(message));
                                })
                          .value_or(false);
  if (!queued) report_disconnected(pending->thread_id, pending->turn_id);
}

void ClaudeMcpBridge::report_disconnected(std::string_view thread_id,
                                          std::string_view turn_id) const {
  (void)publish(events_, error_event("claude", thread_id, turn_id, kDisconnected));
}

}  // namespace zorvane::provider::claude
