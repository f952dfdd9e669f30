#pragma once
// A write-gathering layer between Beast's WebSocket and the connection. Everything written to
// it is appended to one buffer and sent with as few writes to the connection as possible:
// synchronous writes only append, so a writer can build many WebSocket frames with Beast's
// synchronous write() and then send them all with one flush(); asynchronous writes (Beast's
// own handshake, pongs, pings and close) append and start a flush at once. At most one write
// to the connection is in flight at any time, so the byte stream never interleaves.
//
// Every operation must run on the connection's strand. The buffer, the flags and the next
// layer live in a shared state that an in-flight flush keeps alive, so a flush may safely
// outlive the stream object that started it. A failed write to the connection is kept: every
// later write and flush fails with it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvane::runtime::net {

template <class Next>
class BatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit BatchingStream(Next next) : state_(std::make_shared<State>(std::move(next))) {}

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  Next& next_layer() noexcept { return state_->next; }
  const Next& next_layer() const noexcept { return state_->next; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return state_->next.read_some(buffers, ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return state_->next.read_some(buffers);
  }

  /// Appends the bytes and starts a flush when none is in flight; completes at once.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, const Buffers& buffers) {
          boost::system::error_code ec = state->failed;
          std::size_t n = 0;
          if (!ec) {
            n = state->append(buffers);
            start_flush(state);
          }
          auto executor = boost::asio::get_associated_executor(handler, state->next.get_executor());
          boost::asio::post(executor, [handler = std::move(handler), ec, n]() mutable {
            std::move(handler)(ec, n);
          });
        },
        token, state_, buffers);
  }

  /// Appends the bytes without writing anything; flush() sends them.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = state_->failed;
    return ec ? 0 : state_->append(buffers);
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  /// Sends everything appended so far; completes once it has all been written, or with the
  /// error that stopped it.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> state) {
          state->flushed.emplace_back(std::move(handler));
          start_flush(state);
          state->finish_if_idle();
        },
        token, state_);
  }

  /// Bytes appended and not yet handed to the connection.
  std::size_t pending() const noexcept { return state_->pending.size(); }

  /// Bytes the connection has taken since this stream was made: grows while writes progress.
  std::uint64_t written() const noexcept { return state_->written; }

  /// Bytes appended and not yet taken by the connection, the write in flight included.
  std::size_t unsent() const noexcept {
    return state_->pending.size() + (state_->writing ? state_->sending.size() - state_->sent : 0);
  }

 private:
  struct State {
    explicit State(Next n) : next(std::move(n)) {}

    template <class Buffers>
    std::size_t append(const Buffers& buffers) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer b(*it);
        pending.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    /// Completes the waiting flushes when nothing is left to write.
    void finish_if_idle() {
      if (writing || (!pending.empty() && !failed)) return;
      auto waiting = std::exchange(flushed, {});
      for (auto& done : waiting) {
        auto executor = next.get_executor();
        boost::asio::post(executor,
                          [done = std::move(done), ec = failed]() mutable { std::move(done)(ec); });
      }
    }

    Next next;
    std::string pending;   // appended, not yet written
    std::string sending;   // being written by the flush in flight
    std::size_t sent = 0;  // bytes of sending already written
    std::uint64_t written = 0;
    bool writing = false;
    boost::system::error_code failed;
    std::vector<boost::asio::any_completion_handler<void(boost::system::error_code)>> flushed;
  };

  static void start_flush(const std::shared_ptr<State>& state) {
    if (state->writing || state->pending.empty() || state->failed) return;
    state->writing = true;
    state->sending.clear();
    std::swap(state->sending, state->pending);
    state->sent = 0;
    write_more(state);
  }

  /// Writes the rest of `sending` piece by piece, counting every byte the connection takes.
  static void write_more(const std::shared_ptr<State>& state) {
    const auto rest = boost::asio::buffer(state->sending) + state->sent;
    state->next.async_write_some(rest, [state](boost::system::error_code ec, std::size_t n) {
      state->sent += n;
      state->written += n;
      if (!ec && state->sent < state->sending.size()) return write_more(state);
      state->writing = false;
      // A buffer grown by a rare large message is let go rather than kept for the connection.
      if (state->sending.capacity() > kKeptCapacity) std::string().swap(state->sending);
      if (ec) {
        state->failed = ec;
        state->pending.clear();
      }
      start_flush(state);
      state->finish_if_idle();
    });
  }

  static constexpr std::size_t kKeptCapacity = 1 << 20;

  std::shared_ptr<State> state_;
};

/// Closing a WebSocket on a batching stream closes the connection beneath it.
template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

/// Builds one text frame per message into the batching layer below `ws`, then sends them
/// together; yields the error that stopped them, if any.
template <class Ws>
boost::asio::awaitable<boost::system::error_code> write_text_batch(
    Ws& ws, std::span<const std::string_view> texts) {
  boost::system::error_code ec;
  ws.text(true);
  for (const std::string_view text : texts) {
    ws.write(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec) co_return ec;
  }
  std::tie(ec) =
      co_await ws.next_layer().async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace zorvane::runtime::net
