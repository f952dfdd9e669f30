#pragma once

// A stream layer between a WebSocket and its transport that can hold writes back. While held,
// every write (message frames, and control frames Beast sends meanwhile) is copied into one
// buffer and completes at once; flush() sends the buffer in as few system calls as the kernel
// takes, then lets writes through again. A backlog of small messages thus costs one send
// instead of one per message. Included only by the WebSocket server's translation unit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace zorvane::runtime::net::detail {

template <class Next>
class CoalescingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit CoalescingStream(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  /// Holds writes back until flush().
  void hold() { held_ = true; }

  /// Sends everything held, including what is written while sending, then lets writes through.
  boost::asio::awaitable<boost::system::error_code> flush() {
    boost::system::error_code ec;
    std::vector<unsigned char> sending;
    while (!pending_.empty() && !ec) {
      sending.swap(pending_);
      std::tie(ec, std::ignore) = co_await boost::asio::async_write(
          next_, boost::asio::buffer(sending), boost::asio::as_tuple(boost::asio::use_awaitable));
      sending.clear();
    }
    pending_.clear();
    held_ = false;
    co_return ec;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (!held_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t size = boost::asio::buffer_size(data);
          const std::size_t at = pending_.size();
          pending_.resize(at + size);
          boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, size), data);
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(executor, [h = std::move(handler), size]() mutable {
            std::move(h)(boost::system::error_code(), size);
          });
        },
        token, buffers);
  }

  /// What was held when the WebSocket closes, sent before the transport goes.
  void send_pending(boost::system::error_code& ec) {
    if (!pending_.empty()) boost::asio::write(next_, boost::asio::buffer(pending_), ec);
    pending_.clear();
    held_ = false;
  }

 private:
  Next next_;
  std::vector<unsigned char> pending_;
  bool held_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, CoalescingStream<Next>& stream,
              boost::system::error_code& ec) {
  stream.send_pending(ec);
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Next>& stream,
                    Handler&& handler) {
  boost::system::error_code ignored;
  stream.send_pending(ignored);
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace zorvane::runtime::net::detail
