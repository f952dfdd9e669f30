// Every task of the server runs on one strand: the standard-input loop, the bridge's reader
// and writer, and one task per reply. The waiting calls and the bridge's state are therefore
// touched by one task at a time, and standard output is written whole line by whole line.

#include "bin/zorvane/mcp/mcp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "bin/zorvane/mcp/messages.hpp"
#include "runtime/json_lines.hpp"
#include "runtime/lines.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::mcp {
namespace asio = boost::asio;
using asio::ip::tcp;
using Descriptor = asio::posix::stream_descriptor;

namespace {

Error os_error(int code) {
  return Error::from(std::error_code(code, std::system_category()));
}

/// The variable's value; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !runtime::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

/// A close-on-exec duplicate of `fd` for Asio, which leaves the original alone.
Result<Descriptor> duplicate(const asio::any_io_executor& ex, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return os_error(errno);
  Descriptor descriptor(ex);
  boost::system::error_code ec;
  descriptor.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return Error::from(ec);
  }
  return descriptor;
}

/// Connects to "host:port", trying each address the name resolves to, over close-on-exec
/// sockets.
asio::awaitable<Result<tcp::socket>> connect_bridge(const std::string& address) {
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(ex);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec || endpoints.empty()) co_return Error("could not resolve to any address");
  Error last("could not resolve to any address");
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = os_error(errno);
      continue;
    }
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = Error::from(ec);
      continue;
    }
    auto [connect_ec] =
        co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) co_return std::move(socket);
    last = Error::from(connect_ec);
  }
  co_return last;
}

/// The server's state, used only on its strand.
struct Server {
  explicit Server(Descriptor out) : stdout_writer(std::move(out)) {}

  runtime::LineWriter<Descriptor> stdout_writer;
  std::shared_ptr<tcp::socket> bridge;
  runtime::QueueSender<Json> to_bridge;  ///< released at the end of standard input
  /// The waiting tool calls: bridge request id → JSON-RPC id as received.
  std::unordered_map<std::string, Json> waiting;
  /// Set once the bridge can no longer answer: every call is then denied at once.
  bool bridge_lost = false;
};

/// Writes `message` as one line on standard output; a failed write is ignored.
asio::awaitable<void> write_response(std::shared_ptr<Server> server, Json message) {
  auto line = runtime::to_json_text(message, runtime::InvalidUtf8::Replace);
  if (!line.ok()) co_return;
  (void)co_await server->stdout_writer.write_line(*line);
}

/// Answers call `id` with `decision` in a task of its own.
void answer(const std::shared_ptr<Server>& server, const Json& id, const Json& decision) {
  asio::co_spawn(server->bridge->get_executor(),
                 write_response(server, decision_reply(id, decision)), asio::detached);
}

/// From now on the bridge answers nothing: deny every waiting call (and, in the caller,
/// every later one).
void lose_bridge(const std::shared_ptr<Server>& server) {
  if (server->bridge_lost) return;
  server->bridge_lost = true;
  for (auto& [request_id, id] : server->waiting) answer(server, id, disconnected_decision());
  server->waiting.clear();
}

/// Writes the queued messages on the bridge until the queue closes or a write fails (the
/// bridge is then lost); then signals `done`.
asio::awaitable<void> write_bridge(std::shared_ptr<Server> server,
                                   runtime::QueueReceiver<Json> outgoing,
                                   runtime::OneshotSender<bool> done) {
  const bool closed = co_await runtime::write_json_lines(*server->bridge, outgoing);
  if (!closed) lose_bridge(server);
  done.send(true);
}

/// Delivers each "permission_response" to its waiting call; at the end of the stream (the
/// agent closed it, or refused the token) the bridge is lost.
asio::awaitable<void> read_bridge(std::shared_ptr<Server> server) {
  runtime::LineReader<runtime::SharedStream<tcp::socket>> reader({server->bridge});
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line.ok() || !line->has_value()) break;
    std::optional<bridge::PermissionResponse> decision = bridge::read_permission_response(**line);
    if (!decision) continue;
    const auto waiting = server->waiting.find(decision->request_id);
    if (waiting == server->waiting.end()) continue;
    const Json id = std::move(waiting->second);
    server->waiting.erase(waiting);
    answer(server, id, decision->payload);
  }
  lose_bridge(server);
}

/// Forwards one tool call to the bridge, or denies it when the bridge is lost.
void call_tool(const std::shared_ptr<Server>& server, StdinLine call) {
  if (server->bridge_lost) {
    answer(server, call.id, disconnected_decision());
    return;
  }
  // A call waiting under the same id is answered as if no decision had come.
  if (const auto replaced = server->waiting.find(call.request_id);
      replaced != server->waiting.end()) {
    answer(server, replaced->second, Json());
    replaced->second = std::move(call.id);
  } else {
    server->waiting.emplace(call.request_id, std::move(call.id));
  }
  server->to_bridge.send(std::move(call.forwarded));
}

asio::awaitable<Result<void>> serve() {
  const auto ex = co_await asio::this_coro::executor;
  const std::optional<std::string> address = env_text("ZV_MCP_BRIDGE");
  if (!address) co_return Error("ZV_MCP_BRIDGE is required");
  const std::string token = env_text("ZV_MCP_TOKEN").value_or("");
  const std::string thread_id = env_text("ZV_THREAD_ID").value_or("-");
  const std::string turn_id = env_text("ZV_TURN_ID").value_or("-");

  auto socket = co_await connect_bridge(*address);
  if (!socket.ok()) co_return std::move(socket).error();
  auto in = duplicate(ex, STDIN_FILENO);
  if (!in.ok()) co_return std::move(in).error().wrap("cannot read standard input");
  auto out = duplicate(ex, STDOUT_FILENO);
  if (!out.ok()) co_return std::move(out).error().wrap("cannot write standard output");

  auto server = std::make_shared<Server>(std::move(*out));
  server->bridge = std::make_shared<tcp::socket>(std::move(*socket));
  auto [to_bridge, outgoing] = runtime::make_queue<Json>();
  auto [done, written] = runtime::make_oneshot<bool>();
  server->to_bridge = std::move(to_bridge);
  server->to_bridge.send(bridge::write_hello({token, thread_id, turn_id}));
  asio::co_spawn(ex, write_bridge(server, std::move(outgoing), std::move(done)), asio::detached);
  asio::co_spawn(ex, read_bridge(server), asio::detached);

  runtime::LineReader<Descriptor> input(std::move(*in));
  for (;;) {
    auto line = co_await input.next_line();
    if (!line.ok() || !line->has_value()) break;
    StdinLine read = read_stdin_line(**line);
    if (read.kind == StdinLine::Kind::ToolCall) {
      call_tool(server, std::move(read));
    } else if (read.kind == StdinLine::Kind::Reply) {
      co_await write_response(server, std::move(read.reply));
    }
  }
  // Whatever is queued still reaches the agent before the bridge closes.
  server->to_bridge = runtime::QueueSender<Json>();
  (void)co_await written.recv();
  boost::system::error_code ignored;
  server->bridge->close(ignored);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_mcp(std::vector<std::string>) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, serve(), asio::use_awaitable);
}

}  // namespace zorvane::mcp
