#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/json.hpp"
#include "runtime/queue.hpp"

namespace zorvane::runtime {

/// A stream that a reading and a writing task share (for example a socket read through a
/// LineReader while write_json_lines writes it); it lives as long as either holds it.
template <class Stream>
struct SharedStream {
  std::shared_ptr<Stream> stream;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream->async_read_some(buffers, std::forward<Token>(token));
  }
};

/// Writes each value of `queue` to `stream` as one compact JSON line (invalid UTF-8 in
/// strings replaced), in order, until the queue closes (true) or a write fails (false).
template <class Stream>
boost::asio::awaitable<bool> write_json_lines(Stream& stream, QueueReceiver<Json>& queue) {
  for (;;) {
    std::optional<Json> value = co_await queue.recv();
    if (!value) co_return true;
    auto line = to_json_text(*value, InvalidUtf8::Replace);
    if (!line.ok()) continue;
    line->push_back('\n');
    auto [ec, n] = co_await boost::asio::async_write(
        stream, boost::asio::buffer(*line), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
}

}  // namespace zorvane::runtime
