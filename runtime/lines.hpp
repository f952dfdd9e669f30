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
#include <cstring>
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

/// A line as LineReader::take() gives it: `text` points into the reader's buffer and stays
/// valid until the reader is used again; `cut` as in Line.
struct LineView {
  std::string_view text;
  std::uint64_t cut = 0;
};

/// Reads lines from an Asio stream (readable_pipe, tcp::socket, posix::stream_descriptor)
/// through reads of up to 64 KiB (a whole pipe's worth, so that a fast writer is woken and a
/// read is made once per pipe-full rather than once per few lines) straight into one buffer:
/// the line feed and a carriage return before it are removed, lines that are blank after
/// trimming are skipped, lines longer than a read are joined, a last line without a line feed
/// is returned. A line longer than `max_line` bytes comes back cut (see Line): the reader holds
/// at most `max_line` bytes plus one read, so that output without line feeds cannot grow it.
/// Bytes are returned raw (no UTF-8 check). next() gives each line as a string of its own;
/// take() and fill() give the lines already read as views, with no copy, and read more.
/// One coroutine at a time may use the reader.
template <class Stream>
class LineReader {
 public:
  static constexpr std::size_t kReadSize = 65536;

  explicit LineReader(Stream stream, std::size_t max_line = kMaxLine)
      : stream_(std::move(stream)), max_line_(std::max(max_line, kLineHead)) {}

  /// Changes the longest line held whole, for the lines not taken yet (a connection's first
  /// line may be held to less than the lines after it).
  void set_max_line(std::size_t max_line) { max_line_ = std::max(max_line, kLineHead); }

  /// The next non-blank line, or the head of an over-long one; nullopt at end of stream; an
  /// Error on a read failure.
  boost::asio::awaitable<Result<std::optional<Line>>> next() {
    for (;;) {
      if (const std::optional<LineView> line = take()) {
        co_return std::optional<Line>(Line{std::string(line->text), line->cut});
      }
      if (at_end()) co_return std::optional<Line>();
      if (auto read = co_await fill(); !read.ok()) co_return std::move(read).error();
    }
  }

  /// next() without the cut count: the text of the next line (the head of an over-long one).
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line() {
    auto line = co_await next();
    if (!line.ok()) co_return std::move(line).error();
    if (!*line) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move((*line)->text));
  }

  /// The next line among the bytes read so far, without reading; nullopt when none is
  /// complete yet (fill() reads more) or the stream has ended (at_end()).
  std::optional<LineView> take() {
    if (buffer_ == nullptr) return std::nullopt;  // nothing read yet
    for (;;) {
      char* const data = buffer_.get();
      if (dropping_) {
        // The rest of an over-long line is counted and dropped as it arrives.
        const auto* lf = static_cast<const char*>(std::memchr(data + begin_, '\n', end_ - begin_));
        const std::size_t n =
            lf != nullptr ? static_cast<std::size_t>(lf - data) - begin_ : end_ - begin_;
        dropped_ += n;
        begin_ = scanned_ = lf != nullptr ? begin_ + n + 1 : end_;
        if (lf == nullptr && !eof_) return std::nullopt;
        dropping_ = false;
        return LineView{head_, dropped_};
      }
      if (const auto* lf =
              static_cast<const char*>(std::memchr(data + scanned_, '\n', end_ - scanned_))) {
        std::string_view line(data + begin_, static_cast<std::size_t>(lf - data) - begin_);
        begin_ = scanned_ = static_cast<std::size_t>(lf - data) + 1;
        if (line.size() > max_line_)
          return LineView{line.substr(0, kLineHead), line.size() - kLineHead};
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_blank(line)) continue;
        return LineView{line, 0};
      }
      scanned_ = end_;
      if (end_ - begin_ > max_line_) {
        // Too long already: only its head is kept, the rest is dropped as it comes.
        head_.assign(data + begin_, kLineHead);
        dropped_ = end_ - begin_ - kLineHead;
        begin_ = scanned_ = end_;
        dropping_ = true;
        continue;
      }
      if (!eof_ || begin_ == end_) return std::nullopt;
      const std::string_view line(data + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      if (is_blank(line)) return std::nullopt;
      return LineView{line, 0};
    }
  }

  /// True once the stream has ended and every line has been taken.
  bool at_end() const { return eof_ && begin_ == end_ && !dropping_; }

  /// One read into the buffer (after dropping the lines taken so far, which ends the views
  /// take() gave); an Error on a read failure. At end of stream it reads nothing and
  /// at_end() turns true once the last lines are taken.
  boost::asio::awaitable<Result<void>> fill() {
    if (eof_) co_return Result<void>();
    // Lines already taken are dropped only now, once per read, not once per line.
    if (begin_ != 0) {
      if (end_ != begin_) std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    make_room();
    auto [ec, n] =
        co_await stream_.async_read_some(boost::asio::buffer(buffer_.get() + end_, kReadSize),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    end_ += n;
    if (ec == boost::asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return Error::from(ec);
    }
    co_return Result<void>();
  }

  Stream& stream() { return stream_; }

 private:
  /// A buffer larger than this is given back once the long line it held is gone.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  /// Beyond this, the buffer grows straight to the limit.
  static constexpr std::size_t kGrowAtOnce = 8 * kReadSize;

  /// Room for one more read after the bytes held. The buffer is allocated at the first read
  /// and written only as far as reads reach, so that a reader of a quiet stream costs next to
  /// no memory; past a few reads, room for the longest line is taken at once (pages never
  /// written cost no memory, and a long line is never copied while growing); a buffer grown
  /// for a long line is given back once that line is gone.
  void make_room() {
    const std::size_t need = end_ + kReadSize;
    std::size_t capacity = capacity_;
    if (need > capacity_) {
      capacity = need > kGrowAtOnce ? std::max(need, max_line_ + kReadSize)
                                    : std::max(need, 2 * capacity_);
    } else if (capacity_ > kKeptCapacity && end_ < kKeptCapacity / 4) {
      capacity = need;
    }
    if (capacity == capacity_) return;
    auto resized = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ != 0) std::memcpy(resized.get(), buffer_.get(), end_);
    buffer_ = std::move(resized);
    capacity_ = capacity;
  }

  Stream stream_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // where the next line begins; bytes before it were taken
  std::size_t end_ = 0;      // the end of the bytes read
  std::size_t scanned_ = 0;  // bytes from begin_ to here hold no line feed
  bool eof_ = false;
  bool dropping_ = false;      // the rest of an over-long line is being dropped
  std::string head_;           // that line's head
  std::uint64_t dropped_ = 0;  // and how many bytes of it were dropped so far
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
