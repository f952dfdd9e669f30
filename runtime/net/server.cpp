// The HTTP side of the server. An accept loop hands each connection a strand of its own; the
// connection coroutine performs the TLS handshake if any, then reads requests one after the
// other (keep-alive) with Beast's parser, whose header and body limits turn oversized requests
// into errors before their bytes are stored. Each request is converted to a ServerRequest and
// given to the handler; a WebSocket handshake the handler accepts leaves the HTTP loop and
// continues as the handler's session on the same strand. Every step of a request has a
// deadline on the TCP stream, so a client that stops half-way is dropped, and the first byte
// of each request has a short one of its own, so a client that only connects is let go soon.
//
// Every accepted connection holds a lease on the counts of open connections (in total and
// per address) until its socket is closed, a WebSocket's included; the accept loop closes a
// connection beyond either cap at once, before reading anything from it.
#include "runtime/net/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "runtime/net/detail/server_request.hpp"
#include "runtime/net/detail/server_streams.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::HttpRequest;
using detail::PlainStream;
using detail::TlsStream;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Room made for the first bytes of a request, which are read before the parser runs.
constexpr std::size_t kFirstReadBytes = 4096;

std::string error_body(std::string_view message) {
  return nlohmann::json{{"error", message}}.dump();
}

/// Unsent bytes the kernel may hold for one connection: a client that does not read cannot
/// make it buffer more than this (plus what is in flight) on its behalf.
constexpr int kUnsentLowWater = 256 * 1024;

/// The key a connection counts under: its IPv4 address, or the /64 network of an IPv6 one.
std::string address_key(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bhttp::response<bhttp::string_body> to_beast_response(ServerResponse response, bool keep_alive,
                                                      bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), 11};
  for (auto& h : response.headers) out.insert(h.name, h.value);
  out.keep_alive(keep_alive);
  const auto size = response.body.size();
  out.body() = std::move(response.body);
  out.prepare_payload();
  if (head) {
    out.body().clear();
    out.content_length(size);
  }
  return out;
}

}  // namespace

/// A strand of `executor`, over its concrete type when it is an io_context's: a type-erased
/// strand costs an allocation and reference counting at every copy of the executor.
asio::any_io_executor strand_of(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::vector<asio::any_io_executor> ex, ServerOptions opts, RequestHandler h)
      : executors(std::move(ex)),
        acceptor(strand_of(executors.front())),
        options(std::move(opts)),
        handler(std::move(h)) {}

  /// The executor of the next connection: a strand of the only executor, or the next of
  /// several single-threaded ones.
  asio::any_io_executor next_executor() {
    if (executors.size() == 1) return strand_of(executors.front());
    return executors[next++ % executors.size()];
  }

  /// A lease on the connection counts for a client at `key`; nullptr when a cap is reached.
  std::shared_ptr<void> admit(const std::string& key) {
    {
      std::lock_guard lock(counts_mutex);
      auto& from_address = per_address[key];
      if (open >= options.max_connections || from_address >= options.max_connections_per_address) {
        if (from_address == 0) per_address.erase(key);
        return nullptr;
      }
      ++open;
      ++from_address;
    }
    return std::shared_ptr<void>(this, [self = shared_from_this(), key](State*) {
      std::lock_guard lock(self->counts_mutex);
      --self->open;
      const auto found = self->per_address.find(key);
      if (--found->second == 0) self->per_address.erase(found);
    });
  }

  const std::vector<asio::any_io_executor> executors;
  std::size_t next = 0;    // used on the acceptor's executor only
  tcp::acceptor acceptor;  // used only on its own strand
  ServerOptions options;
  RequestHandler handler;
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  /// Bytes of unfinished incoming WebSocket messages, shared by every connection.
  std::shared_ptr<detail::PartialBudget> partial;
  std::mutex counts_mutex;
  std::size_t open = 0;                                      // guarded by counts_mutex
  std::unordered_map<std::string, std::size_t> per_address;  // guarded; no zero counts
};

namespace {

using State = Server::State;

/// Writes a refusal made by the server itself; the connection ends after it.
template <class Stream>
asio::awaitable<void> write_error(Stream& stream, unsigned status, std::string_view message) {
  auto response =
      to_beast_response(ServerResponse::json(status, error_body(message)), false, false);
  co_await bhttp::async_write(stream, response, use_tuple);
}

/// The refusal for a failed read: a status and message, or 0 when the connection just ends
/// (closed, timed out or cut off half-way).
std::pair<unsigned, std::string_view> refusal_for(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return {413, "request body too large"};
  if (ec == bhttp::error::header_limit) return {431, "request header too large"};
  const bool parse_error = ec.category() == make_error_code(bhttp::error::bad_method).category();
  if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return {400, "malformed request"};
  }
  return {0, {}};
}

/// Writes `response`; a shared body is sent from its one copy, which the write keeps alive.
template <class Stream>
asio::awaitable<boost::system::error_code> write_reply(Stream& stream, ServerResponse response,
                                                       bool keep_alive, bool head) {
  if (!response.shared_body) {
    auto out = to_beast_response(std::move(response), keep_alive, head);
    auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
    co_return ec;
  }
  const auto body = std::move(response.shared_body);
  bhttp::response<bhttp::span_body<const char>> out{static_cast<bhttp::status>(response.status),
                                                    11};
  for (auto& h : response.headers) out.insert(h.name, h.value);
  out.keep_alive(keep_alive);
  if (!head) out.body() = {body->data(), body->size()};
  out.content_length(body->size());
  auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<State> state, Stream stream, std::string remote,
                                 std::shared_ptr<void> lease) {
  constexpr bool tls = std::is_same_v<Stream, TlsStream>;
  const ServerOptions& options = state->options;
  beast::flat_buffer buffer;
  for (;;) {
    detail::RequestParser parser;
    detail::limit_parser(parser, options);
    if (buffer.size() == 0) {
      beast::get_lowest_layer(stream).expires_after(options.first_byte_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    beast::get_lowest_layer(stream).expires_after(options.request_timeout);

    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (!ec && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
      std::tie(ec, n) = co_await bhttp::async_write(stream, proceed, use_tuple);
      if (ec) break;
    }
    if (!ec) std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      const auto [status, message] = refusal_for(ec);
      if (status != 0) co_await write_error(stream, status, message);
      break;
    }

    HttpRequest request = parser.release();
    auto converted = detail::to_server_request(request, remote, tls);
    if (!converted) {
      co_await write_error(stream, 400, "malformed request target");
      break;
    }
    const bool websocket = converted->websocket;
    const bool head = request.method() == bhttp::verb::head;

    ServerReply reply;
    try {
      reply = co_await state->handler(std::move(*converted));
    } catch (const std::exception&) {
      reply = ServerReply{ServerResponse::json(500, error_body("internal error")), {}};
    }

    if (websocket && reply.session) {
      beast::get_lowest_layer(stream).expires_never();
      const detail::WebSocketLimits limits{options.max_message_bytes, options.idle_timeout,
                                           options.write_timeout, state->partial};
      auto accepted =
          co_await detail::accept_websocket(std::move(stream), request, limits, std::move(lease));
      if (!accepted) co_return;
      // The session goes on as a task of its own, so that this frame, with the request and
      // its buffers, is freed for the whole life of the connection.
      auto executor = (*accepted)->executor();
      asio::co_spawn(executor, reply.session(std::move(*accepted)), [](std::exception_ptr) {});
      co_return;
    }

    const bool keep_alive = request.keep_alive() && !websocket;
    if (keep_alive) {
      // Clients that honour it stop reusing the connection before the server lets it go.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(options.first_byte_timeout).count();
      reply.response.headers.push_back({"Keep-Alive", "timeout=" + std::to_string(seconds)});
    }
    const auto wec = co_await write_reply(stream, std::move(reply.response), keep_alive, head);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, tcp::socket socket,
                                       std::string remote, std::shared_ptr<void> lease) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater,
               sizeof kUnsentLowWater);

  if (!state->tls) {
    co_await serve_http(state, PlainStream(std::move(socket)), std::move(remote), std::move(lease));
    co_return;
  }
  TlsStream stream(PlainStream(std::move(socket)), *state->tls);
  beast::get_lowest_layer(stream).expires_after(state->options.first_byte_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  co_await serve_http(state, std::move(stream), std::move(remote), std::move(lease));
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(state->next_executor(), use_tuple);
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a moment, go on.
      asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    const auto endpoint = socket.remote_endpoint(ignored);
    std::string remote = ignored ? std::string() : endpoint.address().to_string();
    auto lease = state->admit(ignored ? remote : address_key(endpoint.address()));
    if (!lease) {
      socket.close(ignored);
      if (state->options.on_refused) state->options.on_refused(remote);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serve_connection(state, std::move(socket), std::move(remote), std::move(lease)),
                   [](std::exception_ptr) {});
  }
}

Result<void> load_tls(State& state) {
  const auto& options = state.options;
  if (!options.tls_cert && !options.tls_key) return {};
  if (!options.tls_cert || !options.tls_key) {
    return Error("TLS needs both a certificate and a key");
  }
  try {
    state.tls.emplace(asio::ssl::context::tls_server);
    state.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    state.tls->use_certificate_chain_file(options.tls_cert->string());
    state.tls->use_private_key_file(options.tls_key->string(), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    state.tls.reset();
    return Error(std::string("cannot load the TLS certificate or key: ") + e.what());
  }
  return {};
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::start(asio::any_io_executor executor, ServerOptions options,
                                              RequestHandler handler) {
  return start(std::vector{std::move(executor)}, std::move(options), std::move(handler));
}

Result<std::unique_ptr<Server>> Server::start(std::vector<asio::any_io_executor> executors,
                                              ServerOptions options, RequestHandler handler) {
  if (executors.empty()) return Error("a server needs an executor");
  auto state =
      std::make_shared<State>(std::move(executors), std::move(options), std::move(handler));
  state->partial = std::make_shared<detail::PartialBudget>(state->options.max_partial_bytes);
  if (auto tls = load_tls(*state); !tls) return std::move(tls).error();

  boost::system::error_code ec;
  tcp::resolver resolver(state->executors.front());
  const auto resolved =
      resolver.resolve(state->options.host, std::to_string(state->options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || resolved.empty()) {
    return Error("cannot resolve " + state->options.host + ": " +
                 (ec ? ec.message() : std::string("no address")));
  }
  const tcp::endpoint endpoint = resolved.begin()->endpoint();
  auto& acceptor = state->acceptor;
  const auto fail = [&](std::string_view step) {
    return Error("cannot " + std::string(step) + " " + state->options.host + ":" +
                 std::to_string(state->options.port) + ": " + ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("configure");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  state->port = acceptor.local_endpoint(ec).port();
  if (ec) return fail("listen on");

  asio::co_spawn(acceptor.get_executor(), accept_loop(state), [](std::exception_ptr) {});
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const {
  return state_->port;
}

bool Server::tls() const {
  return state_->tls.has_value();
}

void Server::stop() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace zorvane::runtime::net
