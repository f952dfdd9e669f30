// The HTTP client: one connection per request, on Beast over Asio, with OpenSSL for https.
//
// Time limits are absolute deadlines on the TCP stream (Beast's expiry), set before every
// step: resolving and connecting (with the TLS handshake, see connect.hpp) end at the earlier
// of the connect and the whole-exchange deadline, sending and reading the reply at the
// whole-exchange one. A streamed body reads with no deadline once the header has arrived,
// unless an idle limit restarts the stream's expiry before each read.
// Each connection and the task using it run on a strand of their own.
#include "runtime/net/client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "runtime/net/connect.hpp"
#include "runtime/net/proxy.hpp"
#include "runtime/net/url.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Largest reply body read whole; streamed bodies have no limit.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

std::string_view Status::reason() const {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::string Status::describe() const {
  std::string out = std::to_string(code);
  if (const auto phrase = reason(); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

Request& Request::json(const nlohmann::json& value) {
  body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  content_type = "application/json";
  return *this;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Result<nlohmann::json> Response::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (const auto end = what.find("] ");
        what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Error("error decoding response body: " + std::string(what));
  }
}

std::string failed_status_message(std::string_view prefix, const Status& status,
                                  std::string_view body) {
  std::string out(prefix);
  out += status.describe();
  out += ' ';
  out += utf8_lossy(body);
  return out;
}

Result<Response> require_success(Result<Response> reply, std::string_view prefix) {
  if (!reply || reply->status.success()) return reply;
  return Error(failed_status_message(prefix, reply->status, reply->body));
}

// BodyStream's interface to the two kinds of connection.
class BodyStream::Impl {
 public:
  virtual ~Impl() = default;
  virtual const Status& status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  /// The connection's strand, where next_chunk() must run.
  virtual asio::any_io_executor executor() = 0;
  virtual asio::awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
};

/// A connection kept open after a reply that allowed it, with what was read past that reply.
struct IdleConnection {
  std::string key;  ///< "<scheme>://<host>:<port>" of the endpoint it is connected to
  ConnectedStream stream;
  beast::flat_buffer buffer;
};

struct Client::Shared {
  /// Made on first use; shared with every connection, which may outlive the Client.
  TlsClientContext tls;
  bool reuse = false;
  std::mutex idle_mutex;
  std::unique_ptr<IdleConnection> idle;  // guarded by idle_mutex
};

namespace {

/// Runs `task` on `strand` and gives its value to the caller on the caller's executor.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor strand, asio::awaitable<T> task) {
  std::optional<T> out;
  auto keep = [](asio::awaitable<T> inner, std::optional<T>& value) -> asio::awaitable<void> {
    value.emplace(co_await std::move(inner));
  };
  auto kept = keep(std::move(task), out);
  // The caller's cancellation is not connected to the task: Boost 1.81's co_spawn emits a
  // forwarded cancellation through a pointer into its completion handler, which the task may
  // already have destroyed on the strand (a use after free). The task ends by its own time
  // limits instead.
  co_await asio::co_spawn(
      std::move(strand), std::move(kept),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return std::move(*out);
}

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

/// A connected stream of any kind behind one stream type, so that the HTTP reads and writes
/// are compiled once instead of once per kind of connection (plain, TLS, through a proxy's
/// tunnel, TLS inside TLS). Each read or write goes on to the stream it holds with one
/// handler type and one kind of buffer list, so each kind is compiled only with those.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(ConnectedStream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
  }
  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream_);
  }
  ConnectedStream& connected() { return stream_; }

  /// Reads into the first non-empty buffer of `buffers`: a read may fill any part of them.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          start_read(into, bound(std::move(handler)));
        },
        token, first);
  }

  /// Writes from the first kMaxGathered buffers of `buffers`: a write may send any part of
  /// them, and the caller goes on with the rest.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Gathered from{};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < from.size(); ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) from[n++] = b;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Gathered& out) { start_write(out, bound(std::move(handler))); },
        token, from);
  }

 private:
  /// The caller's handler, erased, and bound to the executor it is associated with as an
  /// any_io_executor: Boost 1.81's any_completion_handler offers its own association through
  /// an executor that cannot be asked for never-blocking submission, which Beast's streams ask
  /// for when they post a completion.
  using Handler = asio::executor_binder<
      asio::any_completion_handler<void(boost::system::error_code, std::size_t)>, executor_type>;
  template <class H>
  Handler bound(H handler) {
    executor_type ex = asio::get_associated_executor(handler, get_executor());
    return asio::bind_executor(
        std::move(ex), asio::any_completion_handler<void(boost::system::error_code, std::size_t)>(
                           std::move(handler)));
  }
  static constexpr std::size_t kMaxGathered = 8;
  /// Empty buffers after the last one used count for nothing.
  using Gathered = std::array<asio::const_buffer, kMaxGathered>;

  void start_read(asio::mutable_buffer into, Handler handler) {
    std::visit([&](auto& s) { s.async_read_some(into, std::move(handler)); }, stream_);
  }
  void start_write(const Gathered& from, Handler handler) {
    std::visit([&](auto& s) { s.async_write_some(from, std::move(handler)); }, stream_);
  }

  ConnectedStream stream_;
};

template <class Fields>
std::vector<Header> copy_headers(const Fields& fields) {
  std::vector<Header> out;
  for (const auto& f : fields)
    out.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

/// A connected stream and what is needed to use it.
struct Exchange {
  AnyStream stream;
  beast::flat_buffer buffer;
  /// Keeps the TLS context alive for as long as the connection, which may outlive the Client.
  std::shared_ptr<Client::Shared> owner;
  /// The endpoint's IdleConnection key.
  std::string key;
  /// Set when the connection was kept from an earlier request and failed before any reply
  /// came: the server had closed it, and the request may be sent again on a fresh one.
  bool* stale = nullptr;
  /// The reply read allows the connection to carry another request.
  bool keep_alive = false;

  beast::tcp_stream& tcp() { return stream.tcp(); }

  asio::awaitable<Result<void>> write(bhttp::request<bhttp::string_body>& req,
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

  asio::awaitable<Result<Response>> read_all(Clock::time_point deadline) {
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
};

class StreamedBody final : public BodyStream::Impl {
 public:
  StreamedBody(Exchange exchange, std::string shown, std::optional<std::chrono::milliseconds> idle)
      : exchange_(std::move(exchange)), shown_(std::move(shown)), idle_(idle) {
    parser_.body_limit(boost::none);
  }

  asio::awaitable<Result<void>> read_header(Clock::time_point deadline) {
    exchange_.tcp().expires_at(deadline);
    auto [ec, n] =
        co_await bhttp::async_read_header(exchange_.stream, exchange_.buffer, parser_, use_tuple);
    (void)n;
    if (ec) co_return Error("receive: " + describe(ec));
    status_.code = parser_.get().result_int();
    headers_ = copy_headers(parser_.get().base());
    exchange_.tcp().expires_never();
    co_return Result<void>{};
  }

  const Status& status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }
  asio::any_io_executor executor() override { return exchange_.stream.get_executor(); }

  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      if (idle_) exchange_.tcp().expires_after(*idle_);
      auto [ec, n] =
          co_await bhttp::async_read_some(exchange_.stream, exchange_.buffer, parser_, use_tuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Error(shown_ + " failed: receive: " + describe(ec));
      const std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
    co_return std::optional<std::string>{};
  }

 private:
  Exchange exchange_;
  std::string shown_;
  std::optional<std::chrono::milliseconds> idle_;  // limit for each read of the body
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::array<char, 16384> chunk_{};
  Status status_;
  std::vector<Header> headers_;
};

}  // namespace

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::~BodyStream() = default;
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
const Status& BodyStream::status() const {
  return impl_->status();
}
const std::vector<Header>& BodyStream::headers() const {
  return impl_->headers();
}
asio::awaitable<Result<std::optional<std::string>>> BodyStream::next_chunk() {
  auto read = impl_->next_chunk();
  co_return co_await run_on(impl_->executor(), std::move(read));
}

asio::awaitable<Result<std::string>> BodyStream::read_rest() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

Client::Client() : shared_(std::make_shared<Shared>()) {}
Client::Client(Connections connections) : Client() {
  shared_->reuse = connections == Connections::Reused;
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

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

/// True when nothing is waiting to be read on the idle connection: a server that closed it,
/// or sent anything unasked, has made it unusable.
bool still_idle(ConnectedStream& stream) {
  const int fd = std::visit(
      [](auto& s) { return beast::get_lowest_layer(s).socket().native_handle(); }, stream);
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

/// The kept connection to `key`, if there is one that is still usable; it is taken out.
std::unique_ptr<IdleConnection> take_idle(Client::Shared& shared, const std::string& key) {
  std::unique_ptr<IdleConnection> idle;
  {
    std::lock_guard lock(shared.idle_mutex);
    idle.swap(shared.idle);
  }
  if (!idle || idle->key != key || !still_idle(idle->stream)) return nullptr;
  return idle;
}

/// Keeps the connection of `ex` for the next request, replacing any kept before.
void keep_idle(Exchange& ex) {
  ex.tcp().expires_never();
  auto idle = std::make_unique<IdleConnection>(
      IdleConnection{std::move(ex.key), std::move(ex.stream.connected()), std::move(ex.buffer)});
  std::lock_guard lock(ex.owner->idle_mutex);
  ex.owner->idle.swap(idle);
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

  if (auto idle = take_idle(*shared, key)) {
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
    if (reply && ex.keep_alive && ex.owner->reuse) keep_idle(ex);
    co_return reply;
  };
  co_return co_await exchange_shown<Result<Response>>(std::move(shared), request, read);
}

asio::awaitable<Result<BodyStream>> Client::open_stream(Request request) {
  auto shared = shared_;
  auto open = [idle = request.idle_timeout](
                  Exchange ex, Clock::time_point deadline,
                  const std::string& shown) -> asio::awaitable<Result<BodyStream>> {
    auto body = std::make_unique<StreamedBody>(std::move(ex), shown, idle);
    if (auto h = co_await body->read_header(deadline); !h) co_return std::move(h).error();
    co_return BodyStream(std::move(body));
  };
  co_return co_await exchange_shown<Result<BodyStream>>(std::move(shared), request, open);
}

}  // namespace zorvane::runtime::net
