// The steps are kept apart (TCP to an address, then TLS to the endpoint over whatever TCP
// stream came before) so that a hop between the two changes neither step nor any caller.
#include "runtime/net/connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Resolves `host` and `port` and connects to the first address that answers.
asio::awaitable<Result<PlainStream>> connect_tcp(asio::any_io_executor executor,
                                                 const std::string& host, const std::string& port,
                                                 const ConnectOptions& options) {
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer guard(executor);
  guard.expires_at(options.deadline);
  guard.async_wait([resolver, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(host, port, use_tuple);
  guard.cancel();
  if (rec) co_return Error("resolve: " + (timed_out->load() ? "timed out" : rec.message()));

  PlainStream stream(executor);
  stream.expires_at(options.deadline);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return Error("connect: " + describe(cec));
  if (options.no_delay) {
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  co_return stream;
}

/// Wraps `stream` in TLS to `endpoint`: SNI and host name (or IP address) verification
/// for its host, then the handshake.
asio::awaitable<Result<TlsStream>> start_tls(PlainStream stream, const Endpoint& endpoint,
                                             const ConnectOptions& options) {
  if (options.tls == nullptr) co_return Error("TLS setup failed: no context");
  auto context = options.tls->get();
  if (!context) co_return std::move(context).error();
  TlsStream tls(std::move(stream), **context);
  SSL* ssl = tls.native_handle();
  const std::string& host = endpoint.host;
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(host, addr_ec);
  if (addr_ec) {
    if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
      co_return Error("TLS setup failed for host " + host);
    }
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())) {
    co_return Error("TLS setup failed for address " + host);
  }
  beast::get_lowest_layer(tls).expires_at(options.deadline);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) {
    std::string cause = "TLS handshake: " + describe(ec);
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      cause += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    co_return Error(cause);
  }
  co_return tls;
}

}  // namespace

Result<asio::ssl::context*> TlsClientContext::get() {
  std::call_once(once_, [this] {
    try {
      context_.emplace(asio::ssl::context::tls_client);
      context_->set_default_verify_paths();
      context_->set_verify_mode(asio::ssl::verify_peer);
    } catch (const std::exception& e) {
      context_.reset();
      failure_ = std::string("TLS setup failed: ") + e.what();
    }
  });
  if (!context_) return Error(failure_);
  return &*context_;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
  return ec.message();
}

asio::awaitable<Result<ConnectedStream>> connect(asio::any_io_executor executor,
                                                 const Endpoint& endpoint, ConnectOptions options) {
  auto stream = co_await connect_tcp(executor, endpoint.host, endpoint.port, options);
  if (!stream) co_return std::move(stream).error();
  if (!endpoint.tls) co_return ConnectedStream(std::move(*stream));
  auto tls = co_await start_tls(std::move(*stream), endpoint, options);
  if (!tls) co_return std::move(tls).error();
  co_return ConnectedStream(std::move(*tls));
}

}  // namespace zorvane::runtime::net
