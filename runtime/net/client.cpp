// The HTTP client: one connection per request, on Beast over Asio, with OpenSSL for https.
//
// Time limits are absolute deadlines on the TCP stream (Beast's expiry), set before every
// step: resolving and connecting (with the TLS handshake) end at the earlier of the connect
// and the whole-exchange deadline, sending and reading the reply at the whole-exchange one.
// The resolver has no expiry of its own, so a timer cancels it. A streamed body reads with
// no deadline once the header has arrived.
#include "runtime/net/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "runtime/utf8.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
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
  virtual asio::awaitable<Result<std::optional<std::string>>> next_chunk() = 0;
};

struct Client::Shared {
  std::once_flag tls_once;
  std::optional<asio::ssl::context> tls;
  std::optional<Error> tls_error;

  /// The TLS context, made on first use: peer verification against the default paths.
  Result<asio::ssl::context*> tls_context() {
    std::call_once(tls_once, [this] {
      try {
        tls.emplace(asio::ssl::context::tls_client);
        tls->set_default_verify_paths();
        tls->set_verify_mode(asio::ssl::verify_peer);
      } catch (const std::exception& e) {
        tls.reset();
        tls_error = Error(std::string("TLS setup failed: ") + e.what());
      }
    });
    if (!tls) return *tls_error;
    return &*tls;
  }
};

namespace {

struct Target {
  bool tls = false;
  std::string host;  // for resolving and certificate checks: no brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

Result<Target> parse_target(const Request& request) {
  auto full = append_query(request.url, request.query);
  if (!full) return std::move(full).error();
  const auto url = urls::parse_uri(*full);
  if (!url) return Error("invalid URL: " + url.error().message());
  Target t;
  if (url->scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (url->scheme_id() != urls::scheme::http) {
    return Error("unsupported URL scheme \"" + std::string(url->scheme()) + "\"");
  }
  if (url->has_userinfo()) return Error("credentials in the URL are not accepted");
  if (url->encoded_host().empty()) return Error("invalid URL: no host");
  t.host = url->host_address();
  t.port = url->has_port() ? std::string(url->port()) : (t.tls ? "443" : "80");
  t.host_header = url->encoded_host_and_port();
  t.path_and_query = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) t.path_and_query += "?" + std::string(url->encoded_query());
  return t;
}

std::string describe_ec(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
  return ec.message();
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

bhttp::request<bhttp::string_body> build_request(const Request& request, const Target& target) {
  bhttp::request<bhttp::string_body> req{to_verb(request.method), target.path_and_query, 11};
  req.set(bhttp::field::host, target.host_header);
  req.set(bhttp::field::user_agent, "zv");
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  if (request.bearer) req.set(bhttp::field::authorization, "Bearer " + *request.bearer);
  if (request.basic) {
    const std::string plain = request.basic->first + ":" + request.basic->second;
    std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
    encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
    req.set(bhttp::field::authorization, "Basic " + encoded);
  }
  if (request.body) {
    if (!request.content_type.empty()) req.set(bhttp::field::content_type, request.content_type);
    req.body() = *request.body;
  }
  req.prepare_payload();
  return req;
}

template <class Fields>
std::vector<Header> copy_headers(const Fields& fields) {
  std::vector<Header> out;
  for (const auto& f : fields)
    out.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

/// Resolves and connects with `deadline`; the resolver is cancelled by a timer.
asio::awaitable<Result<beast::tcp_stream>> connect_tcp(const Target& target,
                                                       Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer guard(ex);
  guard.expires_at(deadline);
  guard.async_wait([resolver, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(target.host, target.port, use_tuple);
  guard.cancel();
  if (rec) co_return Error("resolve: " + (timed_out->load() ? "timed out" : rec.message()));

  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  if (cec) co_return Error("connect: " + describe_ec(cec));
  (void)endpoint;
  co_return stream;
}

/// Performs the TLS handshake with SNI and host name checking.
asio::awaitable<Result<void>> handshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                        const Target& target, Clock::time_point deadline) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(target.host, addr_ec);
  if (addr_ec) {
    if (!SSL_set_tlsext_host_name(ssl, target.host.c_str()) ||
        !SSL_set1_host(ssl, target.host.c_str())) {
      co_return Error("TLS setup failed for host " + target.host);
    }
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())) {
    co_return Error("TLS setup failed for address " + target.host);
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) {
    std::string cause = "TLS handshake: " + describe_ec(ec);
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      cause += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    co_return Error(cause);
  }
  co_return Result<void>{};
}

/// A connected plain or TLS stream and what is needed to use it.
template <class Stream>
struct Exchange {
  Stream stream;
  beast::flat_buffer buffer;
  /// Keeps the TLS context alive for as long as the connection, which may outlive the Client.
  std::shared_ptr<Client::Shared> owner;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

  asio::awaitable<Result<void>> write(bhttp::request<bhttp::string_body>& req,
                                      Clock::time_point deadline) {
    tcp().expires_at(deadline);
    auto [ec, n] = co_await bhttp::async_write(stream, req, use_tuple);
    (void)n;
    if (ec) co_return Error("send: " + describe_ec(ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<Response>> read_all(Clock::time_point deadline) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    tcp().expires_at(deadline);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    (void)n;
    if (ec) co_return Error("receive: " + describe_ec(ec));
    auto msg = parser.release();
    Response out;
    out.status.code = msg.result_int();
    out.headers = copy_headers(msg.base());
    out.body = std::move(msg.body());
    co_return out;
  }
};

template <class Stream>
class StreamedBody final : public BodyStream::Impl {
 public:
  StreamedBody(Exchange<Stream> exchange, std::string shown)
      : exchange_(std::move(exchange)), shown_(std::move(shown)) {
    parser_.body_limit(boost::none);
  }

  asio::awaitable<Result<void>> read_header(Clock::time_point deadline) {
    exchange_.tcp().expires_at(deadline);
    auto [ec, n] =
        co_await bhttp::async_read_header(exchange_.stream, exchange_.buffer, parser_, use_tuple);
    (void)n;
    if (ec) co_return Error("receive: " + describe_ec(ec));
    status_.code = parser_.get().result_int();
    headers_ = copy_headers(parser_.get().base());
    exchange_.tcp().expires_never();
    co_return Result<void>{};
  }

  const Status& status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }

  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      auto [ec, n] =
          co_await bhttp::async_read_some(exchange_.stream, exchange_.buffer, parser_, use_tuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Error(shown_ + " failed: receive: " + describe_ec(ec));
      const std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
    co_return std::optional<std::string>{};
  }

 private:
  Exchange<Stream> exchange_;
  std::string shown_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::array<char, 16384> chunk_{};
  Status status_;
  std::vector<Header> headers_;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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
  return impl_->next_chunk();
}

asio::awaitable<Result<std::string>> BodyStream::read_rest() {
  std::string out;
  for (;;) {
    auto chunk = co_await impl_->next_chunk();
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

Client::Client() : shared_(std::make_shared<Shared>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

std::string shown_request(const Request& request) {
  return std::string(method_name(request.method)) + " " + redact_url(request.url);
}

/// The connection steps shared by send() and open_stream(), which differ only in how the
/// reply is read (`on_plain` / `on_tls`, given the connected Exchange).
template <class Result_, class OnPlain, class OnTls>
asio::awaitable<Result_> connect_and(std::shared_ptr<Client::Shared> shared, const Request& request,
                                     OnPlain on_plain, OnTls on_tls) {
  const std::string shown = shown_request(request);
  auto fail = [&](const Error& e) { return Error(shown + " failed: " + e.message()); };
  const auto start = Clock::now();
  const auto deadline = start + request.total_timeout;
  const auto connect_deadline = std::min(deadline, start + request.connect_timeout);

  auto target = parse_target(request);
  if (!target) co_return fail(target.error());
  auto req = build_request(request, *target);

  auto tcp_stream = co_await connect_tcp(*target, connect_deadline);
  if (!tcp_stream) co_return fail(tcp_stream.error());

  if (!target->tls) {
    Exchange<PlainStream> ex{std::move(*tcp_stream), {}, shared};
    if (auto w = co_await ex.write(req, deadline); !w) co_return fail(w.error());
    auto out = co_await on_plain(std::move(ex), deadline, shown);
    if (!out) co_return fail(out.error());
    co_return out;
  }
  auto ctx = shared->tls_context();
  if (!ctx) co_return fail(ctx.error());
  Exchange<TlsStream> ex{TlsStream(std::move(*tcp_stream), **ctx), {}, shared};
  if (auto h = co_await handshake(ex.stream, *target, connect_deadline); !h)
    co_return fail(h.error());
  if (auto w = co_await ex.write(req, deadline); !w) co_return fail(w.error());
  auto out = co_await on_tls(std::move(ex), deadline, shown);
  if (!out) co_return fail(out.error());
  co_return out;
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) {
  auto shared = shared_;
  auto read = [](auto ex, Clock::time_point deadline,
                 const std::string&) -> asio::awaitable<Result<Response>> {
    co_return co_await ex.read_all(deadline);
  };
  co_return co_await connect_and<Result<Response>>(std::move(shared), request, read, read);
}

asio::awaitable<Result<BodyStream>> Client::open_stream(Request request) {
  auto shared = shared_;
  auto open = [](auto ex, Clock::time_point deadline,
                 const std::string& shown) -> asio::awaitable<Result<BodyStream>> {
    using Stream = decltype(ex.stream);
    auto body = std::make_unique<StreamedBody<Stream>>(std::move(ex), shown);
    if (auto h = co_await body->read_header(deadline); !h) co_return std::move(h).error();
    co_return BodyStream(std::move(body));
  };
  co_return co_await connect_and<Result<BodyStream>>(std::move(shared), request, open, open);
}

}  // namespace zorvane::runtime::net
