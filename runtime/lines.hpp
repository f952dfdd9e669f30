#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/signals.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::runtime {

/// Reads lines from an Asio stream (readable_pipe, tcp::socket, posix::stream_descriptor)
/// through 8192-byte reads: the line feed and a carriage return before it are removed, lines
/// that are blank after trimming are skipped, lines longer than the buffer are joined, a
/// last line without a line feed is returned. Bytes are returned raw (no UTF-8 check).
/// One coroutine at a time may call next_line().
template <class Stream>
class LineReader {
 public:
  static constexpr std::size_t kReadSize = 8192;

  explicit LineReader(Stream stream) : stream_(std::move(stream)) {}

  /// The next non-blank line; nullopt at end of stream; an Error on a read failure.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line() {
    for (;;) {
      const std::size_t lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string_view line(pending_.data() + start_, lf - start_);
        start_ = scanned_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim(line).empty()) continue;
        co_return std::optional<std::string>(std::in_place, line);
      }
      // Lines already returned are dropped only now, once per read, not once per line.
      pending_.erase(0, start_);
      start_ = 0;
      scanned_ = pending_.size();
      if (eof_) {
        if (pending_.empty()) co_return std::optional<std::string>();
        std::string line = std::exchange(pending_, std::string());
        scanned_ = 0;
        if (trim(line).empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::move(line));
      }
      auto [ec, n] = co_await stream_.async_read_some(
          boost::asio::buffer(buffer_), boost::asio::as_tuple(boost::asio::use_awaitable));
      pending_.append(buffer_.data(), n);
      if (ec == boost::asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return Error::from(ec);
      }
    }
  }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  std::array<char, kReadSize> buffer_{};
  std::string pending_;      // bytes read; those before start_ were returned already
  std::size_t start_ = 0;    // where the next line begins in pending_
  std::size_t scanned_ = 0;  // pending_ before this offset holds no line feed after start_
  bool eof_ = false;
};

/// Writes whole lines (text + "\n") to an Asio stream; concurrent writers never interleave.
/// A write error (EPIPE after the reader died, for example) comes back as an Error.
template <class Stream>
class LineWriter {
 public:
  explicit LineWriter(Stream stream) : stream_(std::move(stream)) { ignore_sigpipe(); }

  boost::asio::awaitable<Result<void>> write_line(std::string_view line) {
    AsyncLock lock = co_await mutex_.lock();
    const std::array<boost::asio::const_buffer, 2> buffers{
        boost::asio::buffer(line.data(), line.size()), boost::asio::buffer("\n", 1)};
    // A line is written whole: a caller cancelled meanwhile leaves once the write is done, so
    // the reader never sees half a line run into the next.
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, buffers,
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::as_tuple(boost::asio::use_awaitable)));
    (void)n;
    if (ec) co_return Error::from(ec);
    co_return Result<void>();
  }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  AsyncMutex mutex_;  // serialises whole-line writes to stream_
};

}  // namespace zorvane::runtime
