#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/signals.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::runtime {

/// A line as LineReader gives it. A line longer than the reader's limit is never held
/// whole: `text` is its head (kLineHead bytes) and `cut` counts the bytes dropped after it.
struct Line {
  std::string text;
  std::uint64_t cut = 0;
  bool operator==(const Line&) const = default;
};

/// The longest line a LineReader holds by default (16 MiB).
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;
/// How much of an over-long line is kept.
inline constexpr std::size_t kLineHead = 4096;

/// "line of N bytes is longer than the limit of M bytes": why an over-long line was cut.
inline std::string too_long_text(const Line& line, std::size_t max_line = kMaxLine) {
  return "line of " + std::to_string(line.text.size() + line.cut) +
         " bytes is longer than the limit of " + std::to_string(max_line) + " bytes";
}

/// Reads lines from an Asio stream (readable_pipe, tcp::socket, posix::stream_descriptor)
/// through reads of up to 64 KiB (a whole pipe's worth, so that a fast writer is woken and a
/// read is made once per pipe-full rather than once per few lines): the line feed and a carriage
/// return before it are removed, lines that are blank after trimming are skipped, lines longer than
/// the buffer are joined, a last line without a line feed is returned. A line longer than
/// `max_line` bytes comes back cut (see Line): the reader holds at most `max_line` bytes plus one
/// read, so that output without line feeds cannot grow it. Bytes are returned raw (no UTF-8 check).
/// One coroutine at a time may call next().
template <class Stream>
class LineReader {
 public:
  static constexpr std::size_t kReadSize = 65536;

  explicit LineReader(Stream stream, std::size_t max_line = kMaxLine)
      : stream_(std::move(stream)), max_line_(std::max(max_line, kLineHead)) {}

  /// The next non-blank line, or the head of an over-long one; nullopt at end of stream; an
  /// Error on a read failure.
  boost::asio::awaitable<Result<std::optional<Line>>> next() {
    for (;;) {
      if (cut_) {
        // The rest of an over-long line is counted and dropped as it arrives.
        const std::size_t lf = pending_.find('\n');
        cut_->cut += lf == std::string::npos ? pending_.size() : lf;
        pending_.erase(0, lf == std::string::npos ? pending_.size() : lf + 1);
        if (lf != std::string::npos || eof_) {
          Line line = std::move(*cut_);
          cut_.reset();
          co_return std::optional<Line>(std::move(line));
        }
      } else {
        const std::size_t lf = pending_.find('\n', scanned_);
        if (lf != std::string::npos) {
          std::string_view line(pending_.data() + start_, lf - start_);
          start_ = scanned_ = lf + 1;
          if (line.size() > max_line_) {
            co_return std::optional<Line>(
                Line{std::string(line.substr(0, kLineHead)), line.size() - kLineHead});
          }
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (trim(line).empty()) continue;
          co_return std::optional<Line>(Line{std::string(line)});
        }
        // Lines already returned are dropped only now, once per read, not once per line.
        pending_.erase(0, start_);
        start_ = 0;
        scanned_ = pending_.size();
        if (pending_.size() > max_line_) {
          cut_ = Line{pending_.substr(0, kLineHead), pending_.size() - kLineHead};
          pending_ = std::string();
          scanned_ = 0;
          continue;
        }
        if (pending_.capacity() > kKeptCapacity && pending_.size() < kKeptCapacity / 4) {
          pending_.shrink_to_fit();  // a long line is not paid for by the lines after it
        }
        if (eof_) {
          if (pending_.empty()) co_return std::optional<Line>();
          std::string line = std::exchange(pending_, std::string());
          scanned_ = 0;
          if (trim(line).empty()) co_return std::optional<Line>();
          co_return std::optional<Line>(Line{std::move(line)});
        }
      }
      // Allocated at the first read and written only as far as reads reach, so that a reader
      // of a quiet stream costs next to no memory.
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
      auto [ec, n] =
          co_await stream_.async_read_some(boost::asio::buffer(buffer_.get(), kReadSize),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      append(n);
      if (ec == boost::asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return Error::from(ec);
      }
    }
  }

  /// next() without the cut count: the text of the next line (the head of an over-long one).
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line() {
    auto line = co_await next();
    if (!line.ok()) co_return std::move(line).error();
    if (!*line) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move((*line)->text));
  }

  Stream& stream() { return stream_; }

 private:
  /// A buffer larger than this is given back once the long line it held is gone.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  /// Beyond this, pending_ grows straight to the limit.
  static constexpr std::size_t kGrowAtOnce = 8 * kReadSize;

  /// Appends `n` bytes of buffer_. Past a few reads, room for the longest line is taken at
  /// once: pages never written cost no memory, and a long line is never copied while growing.
  void append(std::size_t n) {
    const std::size_t need = pending_.size() + n;
    if (need > pending_.capacity()) {
      pending_.reserve(need > kGrowAtOnce ? std::max(need, max_line_ + kReadSize)
                                          : std::max(need, 2 * pending_.capacity()));
    }
    pending_.append(buffer_.get(), n);
  }

  Stream stream_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::string pending_;      // bytes read; those before start_ were returned already
  std::size_t start_ = 0;    // where the next line begins in pending_
  std::size_t scanned_ = 0;  // pending_ before this offset holds no line feed after start_
  bool eof_ = false;
  std::optional<Line> cut_;  // the over-long line whose rest is being dropped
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
