// The HTTP client: one connection per request, on Beast over Asio, with OpenSSL for https.
//
// Time limits are absolute deadlines on the TCP stream (Beast's expiry), set before every
// step: resolving and connecting (with the TLS handshake, see connect.hpp) end at the earlier
// of the connect and the whole-exchange deadline, sending and reading the reply at the
// whole-exchange one. A streamed body reads with no deadline once the header has arrived,
// unless an idle limit restarts the stream's expiry before each read.
// Each connection and the task using it run on a strand of their own.
#include "runtime/net/client.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/net/exchange.hpp"
#include "runtime/net/proxy.hpp"
#include "runtime/net/url.hpp"

namespace zorvane::runtime::net {
namespace detail {

asio::awaitable<Result<void>> Exchange::write(bhttp::request<bhttp::string_body>& req,
                                              Clock::time_point deadline) {
  tcp().expires_at(deadline);
  auto [ec, n] = co_await bhttp::async_write(stream, req, use_tuple);
  (void)n;
  if (ec) {
    if (stale) *stale = true;
    co_return Error("send: " + describe(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Response>> Exchange::read_all(Clock::time_point deadline) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  tcp().expires_at(deadline);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
  (void)n;
  if (ec) {
    if (stale && !parser.got_some()) *stale = true;
    co_return Error("receive: " + describe(ec));
  }
  keep_alive = parser.get().keep_alive();
  auto msg = parser.release();
  Response out;
  out.status.code = msg.result_int();
  out.headers = copy_headers(msg.base());
  out.body = std::move(msg.body());
  co_return out;
}

}  // namespace detail

using detail::Exchange;

namespace {

bhttp::verb to_verb(Method method) {
  switch (method) {
    case Method::Get:
      return bhttp::verb::get;
    case Method::Post:
      return bhttp::verb::post;
    case Method::Put:
      return bhttp::verb::put;
    case Method::Patch:
      return bhttp::verb::patch;
    case Method::Delete:
      return bhttp::verb::delete_;
  }
  return bhttp::verb::get;
}

/// The request for `target`; sent to the forwarding proxy `forward` (when set) in absolute
/// form with the proxy's credentials.
bhttp::request<bhttp::string_body> build_request(const Request& request, const Endpoint& target,
                                                 const Proxy* forward) {
  bhttp::request<bhttp::string_body> req{to_verb(request.method), target.target, 11};
  if (forward != nullptr) {
    req.target("http://" + target.host_header + target.target);
    if (forward->authorization) req.set(bhttp::field::proxy_authorization, *forward->authorization);
  }
  req.set(bhttp::field::host, target.host_header);
  req.set(bhttp::field::user_agent, "zv");
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  if (request.bearer) req.set(bhttp::field::authorization, "Bearer " + *request.bearer);
  if (request.basic) {
    req.set(bhttp::field::authorization,
            basic_authorization(request.basic->first, request.basic->second));
  }
  if (request.body) {
    if (!request.content_type.empty()) req.set(bhttp::field::content_type, request.content_type);
    req.body() = *request.body;
  }
  req.prepare_payload();
  return req;
}

}  // namespace

Client::Client() : shared_(std::make_shared<Shared>()) {}
Client::Client(Connections connections) : Client() {
  shared_->reuse = connections == Connections::Reused;
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

using detail::AnyStream;
using detail::run_on;

std::string shown_request(const Request& request) {
  return std::string(method_name(request.method)) + " " + redact_url(request.url);
}

const Status& status_of(const Response& reply) {
  return reply.status;
}
const Status& status_of(const BodyStream& reply) {
  return reply.status();
}

std::string endpoint_key(const Endpoint& endpoint) {
  return std::string(endpoint.tls ? "https://" : "http://") + endpoint.host + ":" + endpoint.port;
}

/// Sends `req` over the connected `ex` and reads the reply with `on_reply`.
template <class Result_, class OnReply>
asio::awaitable<Result_> converse(Exchange ex, bhttp::request<bhttp::string_body>& req,
                                  Clock::time_point deadline, const std::string& shown,
                                  OnReply& on_reply) {
  if (auto w = co_await ex.write(req, deadline); !w) co_return std::move(w).error();
  co_return co_await on_reply(std::move(ex), deadline, shown);
}

/// A connection to `endpoint`: to the proxy `forward` itself when set, else connect().
asio::awaitable<Result<ConnectedStream>> open_connection(asio::any_io_executor executor,
                                                         const Endpoint& endpoint,
                                                         const Proxy* forward,
                                                         const ConnectOptions& options) {
  if (forward == nullptr) co_return co_await connect(executor, endpoint, options);
  auto to_proxy = co_await connect_to_proxy(executor, *forward, options);
  if (!to_proxy) co_return std::move(to_proxy).error();
  co_return std::visit([](auto& s) { return ConnectedStream(std::move(s)); }, *to_proxy);
}

/// The steps shared by send() and open_stream(), which differ only in how the reply is read
/// (`on_reply`, given the connected Exchange). Failures are not yet prefixed.
template <class Result_, class OnReply>
asio::awaitable<Result_> exchange(std::shared_ptr<Client::Shared> shared, const Request& request,
                                  const std::string& shown, OnReply on_reply) {
  const auto start = Clock::now();
  const auto deadline = start + request.total_timeout;
  ConnectOptions options;
  options.deadline = std::min(deadline, start + request.connect_timeout);
  options.tls = &shared->tls;

  auto full = append_query(request.url, request.query);
  if (!full) co_return std::move(full).error();
  auto endpoint = parse_endpoint(*full, kHttpRules);
  if (!endpoint) co_return std::move(endpoint).error();
  auto proxy = request.via_proxy ? choose_proxy(*endpoint, ProxySettings::from_environment())
                                 : Result<std::optional<Proxy>>(std::nullopt);
  if (!proxy) co_return std::move(proxy).error();
  // Plain http goes to the proxy in absolute form; https is tunnelled, TLS end to end.
  const Proxy* forward = *proxy && !endpoint->tls ? &**proxy : nullptr;
  if (*proxy && endpoint->tls) options.proxy = &**proxy;
  auto req = build_request(request, *endpoint, forward);

  // A kept connection serves only the same target through the same proxy.
  std::string key = endpoint_key(*endpoint);
  if (*proxy) key += " via " + endpoint_key((*proxy)->endpoint);
  auto over = [&](ConnectedStream stream, beast::flat_buffer buffer,
                  bool* stale) -> asio::awaitable<Result_> {
    Exchange ex{AnyStream(std::move(stream)), std::move(buffer), shared, key, stale};
    auto reply = co_await converse<Result_>(std::move(ex), req, deadline, shown, on_reply);
    if (forward != nullptr && reply && status_of(*reply).code == 407) {
      co_return proxy_authentication_failed(*forward);
    }
    co_return reply;
  };

  if (auto idle = detail::take_idle(*shared, key)) {
    bool stale = false;
    auto out = co_await over(std::move(idle->stream), std::move(idle->buffer), &stale);
    if (out || !stale) co_return out;
  }
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await open_connection(executor, *endpoint, forward, options);
  if (!stream) co_return std::move(stream).error();
  beast::flat_buffer fresh;
  co_return co_await over(std::move(*stream), std::move(fresh), nullptr);
}

/// exchange() on a strand of its own, with every failure read as
/// "<METHOD> <url> failed: <cause>".
template <class Result_, class OnReply>
asio::awaitable<Result_> exchange_shown(std::shared_ptr<Client::Shared> shared,
                                        const Request& request, OnReply on_reply) {
  const std::string shown = shown_request(request);
  // The connection's handlers (its deadline timer among them) and this task all run on one
  // strand, so a timeout never closes the socket while a completion is using it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = exchange<Result_>(std::move(shared), request, shown, std::move(on_reply));
  auto out = co_await run_on(strand, std::move(task));
  if (!out) co_return Error(shown + " failed: " + out.error().message());
  co_return out;
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) {
  auto shared = shared_;
  auto read = [](Exchange ex, Clock::time_point deadline,
                 const std::string&) -> asio::awaitable<Result<Response>> {
    auto reply = co_await ex.read_all(deadline);
    if (reply && ex.keep_alive && ex.owner->reuse) detail::keep_idle(ex);
    co_return reply;
  };
  co_return co_await exchange_shown<Result<Response>>(std::move(shared), request, read);
}

asio::awaitable<Result<BodyStream>> Client::open_stream(Request request) {
  auto shared = shared_;
  auto open = [idle = request.idle_timeout](
                  Exchange ex, Clock::time_point deadline,
                  const std::string& shown) -> asio::awaitable<Result<BodyStream>> {
    co_return co_await detail::open_body(std::move(ex), deadline, shown, idle);
  };
  co_return co_await exchange_shown<Result<BodyStream>>(std::move(shared), request, open);
}

}  // namespace zorvane::runtime::net
