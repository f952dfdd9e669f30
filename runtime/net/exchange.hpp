#pragma once

// What the HTTP client's units share: the connected stream behind one type, one exchange of a
// request and its reply, the state a Client shares with its connections, and the steps each
// unit offers the others (client.cpp sends requests and reads replies, body_stream.cpp reads
// streamed bodies, idle_pool.cpp keeps a connection between requests). Nothing outside the
// client includes it.

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/net/client.hpp"
#include "runtime/net/connect.hpp"

namespace zorvane::runtime::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Largest reply body read whole; streamed bodies have no limit.
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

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

namespace detail {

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

  /// Sends `req`, by `deadline`.
  asio::awaitable<Result<void>> write(bhttp::request<bhttp::string_body>& req,
                                      Clock::time_point deadline);
  /// Reads a whole reply (at most kBodyLimit of body), by `deadline`.
  asio::awaitable<Result<Response>> read_all(Clock::time_point deadline);
};

/// Reads the header of the reply on `exchange` by `deadline`, and gives the body as a stream
/// whose reads each wait at most `idle` (for ever when unset); failures of its reads are
/// reported as "<shown> failed: ...".
asio::awaitable<Result<BodyStream>> open_body(Exchange exchange, Clock::time_point deadline,
                                              std::string shown,
                                              std::optional<std::chrono::milliseconds> idle);

/// The kept connection to `key`, if there is one that is still usable; it is taken out.
std::unique_ptr<IdleConnection> take_idle(Client::Shared& shared, const std::string& key);

/// Keeps the connection of `ex` for the next request, replacing any kept before.
void keep_idle(Exchange& ex);

}  // namespace detail
}  // namespace zorvane::runtime::net
