// The steps are kept apart: TCP to an address; with a proxy, TLS to an https proxy and the
// CONNECT tunnel; then TLS to the endpoint over whatever stream came before. So the proxy hop
// changes neither the first nor the last step, and every caller gets it alike.
#include "runtime/net/connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

#include "runtime/net/client.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each co_await with this token yields the error code alongside the result instead of throwing, so
// every failure below becomes an Error value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Resolves `host` and `port` and connects to the first address that answers.
asio::awaitable<Result<PlainStream>> connect_tcp(asio::any_io_executor executor,
                                                 const std::string& host, const std::string& port,
                                                 const ConnectOptions& options) {
  // The resolver and the flag are held by shared pointers because the timer's handler can still
  // run after this coroutine has moved on or returned, and it must find them alive.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer guard(executor);
  guard.expires_at(options.deadline);
  // Cancelling the guard at the next step runs this handler with an error, so only a real expiry
  // sets the flag and cancels the resolver, which then fails the resolve.
  guard.async_wait([resolver, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(host, port, use_tuple);
  guard.cancel();
  // The flag tells the guard's cancellation apart from a genuine resolve error, so a resolve
  // stopped at the deadline reads "resolve: timed out".
  if (rec) co_return Error("resolve: " + (timed_out->load() ? "timed out" : rec.message()));

  PlainStream stream(executor);
  // The deadline is absolute, so time spent resolving is taken from the connect: with 30 s in all
  // and 5 s of resolving, the connect gets 25 s; on expiry describe() gives "timed out".
  stream.expires_at(options.deadline);
  // Tries the resolved addresses in order until one accepts.
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return Error("connect: " + describe(cec));
  // A failure to set TCP_NODELAY is ignored; the connection works without it.
  if (options.no_delay) {
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  co_return stream;
}

/// Wraps `stream` in TLS to `endpoint`: SNI and host name (or IP address) verification
/// for its host, then the handshake.
template <class Tls, class Inner>
asio::awaitable<Result<Tls>> start_tls(Inner stream, const Endpoint& endpoint,
                                       const ConnectOptions& options) {
  // A missing context fails here instead of being dereferenced.
  if (options.tls == nullptr) co_return Error("TLS setup failed: no context");
  // The context is made at the first get(); a failure to make it returns the same stored cause
  // each time.
  auto context = options.tls->get();
  if (!context) co_return std::move(context).error();
  Tls tls(std::move(stream), **context);
  SSL* ssl = tls.native_handle();
  const std::string& host = endpoint.host;
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(host, addr_ec);
  if (addr_ec) {
    // With SSL_set1_host, OpenSSL checks the certificate's names during the handshake, so a
    // mismatch fails it.
    if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
      co_return Error("TLS setup failed for host " + host);
    }
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())) {
    co_return Error("TLS setup failed for address " + host);
  }
  // The lowest layer is the TCP stream, even under two TLS layers, so its expiry bounds the
  // handshake by the same deadline.
  beast::get_lowest_layer(tls).expires_at(options.deadline);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) {
    std::string cause = "TLS handshake: " + describe(ec);
    // When the chain or name check is what failed, OpenSSL's verification reason is appended to
    // the handshake error.
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      cause += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    co_return Error(cause);
  }
  co_return tls;
}

/// "proxy connect failed: <proxy>: <cause>".
Error proxy_failure(const Proxy& proxy, const std::string& cause) {
  return Error("proxy connect failed: " + proxy.shown + ": " + cause);
}

/// Asks the proxy at the other end of `stream` for a tunnel to `target` with CONNECT and
/// reads its answer; the stream then carries the tunnel.
template <class Stream>
asio::awaitable<Result<void>> open_tunnel(Stream& stream, const Endpoint& target,
                                          const Proxy& proxy, const ConnectOptions& options) {
  const auto fail = [&](const std::string& cause) { return proxy_failure(proxy, cause); };
  boost::system::error_code ec;
  // An IPv6 literal is bracketed in the authority: host "::1" and port "443" give "[::1]:443"; a
  // name or an IPv4 address stays "host:443".
  const auto address = asio::ip::make_address(target.host, ec);
  const std::string authority =
      (!ec && address.is_v6() ? "[" + target.host + "]" : target.host) + ":" + target.port;
  // CONNECT with the authority as its target, over HTTP/1.1.
  bhttp::request<bhttp::empty_body> request{bhttp::verb::connect, authority, 11};
  request.set(bhttp::field::host, authority);
  request.set(bhttp::field::user_agent, "zv");
  if (proxy.authorization) request.set(bhttp::field::proxy_authorization, *proxy.authorization);

  // The same deadline bounds writing the CONNECT request and reading its reply.
  beast::get_lowest_layer(stream).expires_at(options.deadline);
  auto [wec, written] = co_await bhttp::async_write(stream, request, use_tuple);
  (void)written;
  if (wec) co_return fail("send: " + describe(wec));
  beast::flat_buffer buffer;
  // Only the header is read; a 2xx reply to CONNECT has no body, and what follows belongs to the
  // tunnel.
  bhttp::response_parser<bhttp::empty_body> parser;
  auto [rec, read] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  (void)read;
  if (rec) co_return fail("receive: " + describe(rec));
  const unsigned status = parser.get().result_int();
  // A 407 gets its own message; any other non-2xx, such as 403, reads "proxy connect failed:
  // <proxy>: 403 Forbidden".
  if (status == 407) co_return proxy_authentication_failed(proxy);
  if (status < 200 || status >= 300) co_return fail(Status{status}.describe());
  // The target speaks only after the client: bytes already here are not the target's.
  if (buffer.size() != 0) co_return fail("unexpected data after the reply");
  co_return Result<void>{};
}

/// `stream`, which reaches `endpoint`, as it is for a plain endpoint or with TLS to it.
template <class Inner>
asio::awaitable<Result<ConnectedStream>> finish(Inner stream, const Endpoint& endpoint,
                                                const ConnectOptions& options) {
  // Without TLS the stream is returned in the variant alternative of its own type: PlainStream
  // when direct, ProxyTlsStream inside an https proxy's tunnel.
  if (!endpoint.tls) co_return ConnectedStream(std::move(stream));
  // TLS is layered over whatever stream came before, giving TlsStream directly or TlsInTlsStream
  // through an https proxy.
  auto tls = co_await start_tls<beast::ssl_stream<Inner>>(std::move(stream), endpoint, options);
  if (!tls) co_return std::move(tls).error();
  co_return ConnectedStream(std::move(*tls));
}

/// Opens the tunnel to `endpoint` over `stream` to the proxy and finishes inside it.
template <class Inner>
asio::awaitable<Result<ConnectedStream>> through_tunnel(Inner stream, const Endpoint& endpoint,
                                                        const ConnectOptions& options) {
  // The tunnel is opened on the stream in place, and only a successful tunnel moves it on into TLS
  // to the endpoint.
  if (auto tunnel = co_await open_tunnel(stream, endpoint, *options.proxy, options); !tunnel) {
    co_return std::move(tunnel).error();
  }
  co_return co_await finish(std::move(stream), endpoint, options);
}

}  // namespace

// call_once makes the context at most once even when several callers race; a failed attempt is
// recorded and never retried.
Result<asio::ssl::context*> TlsClientContext::get() {
  std::call_once(once_, [this] {
    try {
      context_.emplace(asio::ssl::context::tls_client);
      context_->set_default_verify_paths();
      // verify_peer makes the handshake fail when the chain does not verify against the default
      // paths.
      context_->set_verify_mode(asio::ssl::verify_peer);
    } catch (const std::exception& e) {
      // A partly built context is dropped so get() never hands it out.
      context_.reset();
      failure_ = std::string("TLS setup failed: ") + e.what();
    }
  });
  if (!context_) return Error(failure_);
  return &*context_;
}

std::string describe(const boost::system::error_code& ec) {
  // An expired stream deadline gives beast's timeout and a cancelled operation gives
  // operation_aborted; both read "timed out".
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
  return ec.message();
}

asio::awaitable<Result<ProxyStream>> connect_to_proxy(asio::any_io_executor executor,
                                                      const Proxy& proxy,
                                                      const ConnectOptions& options) {
  const auto& endpoint = proxy.endpoint;
  auto stream = co_await connect_tcp(executor, endpoint.host, endpoint.port, options);
  // The cause is connect_tcp's own text, such as "connect: timed out", under the proxy prefix.
  if (!stream) co_return proxy_failure(proxy, stream.error().message());
  if (!endpoint.tls) co_return ProxyStream(std::move(*stream));
  // Asio's ssl::stream is used for the proxy so that TLS to the endpoint can later run inside it.
  auto tls = co_await start_tls<ProxyTlsStream>(std::move(*stream), endpoint, options);
  if (!tls) co_return proxy_failure(proxy, tls.error().message());
  co_return ProxyStream(std::move(*tls));
}

Error proxy_authentication_failed(const Proxy& proxy) {
  return Error("proxy authentication failed: " + proxy.shown + ": " + Status{407}.describe());
}

// The options are taken by value, so the coroutine keeps its own copy across suspensions; the
// endpoint is a reference and must outlive the call.
asio::awaitable<Result<ConnectedStream>> connect(asio::any_io_executor executor,
                                                 const Endpoint& endpoint, ConnectOptions options) {
  if (options.proxy != nullptr) {
    auto to_proxy = co_await connect_to_proxy(executor, *options.proxy, options);
    if (!to_proxy) co_return std::move(to_proxy).error();
    // The proxy stream has only two alternatives, so when it is not plain the std::get below
    // always finds TLS.
    if (auto* plain = std::get_if<PlainStream>(&*to_proxy)) {
      co_return co_await through_tunnel(std::move(*plain), endpoint, options);
    }
    auto& tls = std::get<ProxyTlsStream>(*to_proxy);
    co_return co_await through_tunnel(std::move(tls), endpoint, options);
  }
  // Without a proxy the TCP connection goes straight to the endpoint.
  auto stream = co_await connect_tcp(executor, endpoint.host, endpoint.port, options);
  if (!stream) co_return std::move(stream).error();
  co_return co_await finish(std::move(*stream), endpoint, options);
}

}  // namespace zorvane::runtime::net
