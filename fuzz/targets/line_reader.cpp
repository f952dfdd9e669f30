// The line reader of every local pipe and socket, fed through a stream that hands out the
// input in pieces of the sizes the fuzzer chooses. The first byte holds the number of pieces
// (low four bits), whether the stream ends with a read error instead of end of stream (bit 4),
// whether the text is repeated past the reader's buffer size (bit 5), whether the reader
// has its smallest line limit (bit 6) and whether the lines are taken as views with take() and
// fill() rather than with next() (bit 7); then one byte per piece size; the rest is the text.
// Properties: the lines are those of the text split at line feeds, whatever the pieces, with
// one carriage return before each line feed removed and blank lines skipped; a line beyond
// the limit comes back as its head and the count of the bytes cut; a last line without a line
// feed is returned at end of stream only; no line holds a line feed.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/check.hpp"
#include "runtime/lines.hpp"

namespace {

namespace asio = boost::asio;
using namespace zorvane;
using fuzz::check;

/// A read-only stream over fixed pieces: each read returns at most the rest of one piece,
/// then end of stream or, with `fail`, a connection reset.
class PieceStream {
 public:
  using executor_type = asio::io_context::executor_type;

  PieceStream(asio::io_context& io, std::vector<std::string> pieces, bool fail)
      : io_(&io), pieces_(std::move(pieces)), fail_(fail) {}

  executor_type get_executor() { return io_->get_executor(); }

  template <class MutableBuffer, class Token>
  auto async_read_some(const MutableBuffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBuffer buffer) {
          boost::system::error_code ec;
          std::size_t n = 0;
          while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
            ++next_;
            offset_ = 0;
          }
          if (next_ < pieces_.size()) {
            const std::string& piece = pieces_[next_];
            n = asio::buffer_copy(buffer,
                                  asio::buffer(piece.data() + offset_, piece.size() - offset_));
            offset_ += n;
          } else {
            ec = fail_ ? make_error_code(asio::error::connection_reset)
                       : make_error_code(asio::error::eof);
          }
          asio::post(*io_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, buffer);
  }

 private:
  asio::io_context* io_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  bool fail_;
};

/// The lines the reader must return, read straight from the whole text.
std::vector<runtime::Line> expected_lines(std::string_view text, bool ends_cleanly,
                                          std::size_t max_line) {
  std::vector<runtime::Line> out;
  const auto add = [&](std::string_view line, bool terminated) {
    if (line.size() > max_line) {
      out.push_back(
          {std::string(line.substr(0, runtime::kLineHead)), line.size() - runtime::kLineHead});
      return;
    }
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    if (!runtime::trim(line).empty()) out.push_back({std::string(line)});
  };
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       start = lf + 1, lf = text.find('\n', start)) {
    add(text.substr(start, lf - start), true);
  }
  if (ends_cleanly) add(text.substr(start), false);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t head = in.byte();
  const bool fail = (head & 0x10) != 0;
  const std::size_t max_line = (head & 0x40) != 0 ? runtime::kLineHead : runtime::kMaxLine;
  const bool views = (head & 0x80) != 0;
  const std::vector<std::size_t> sizes = fuzz::piece_sizes(in, head & 0x0F);
  std::string text(in.rest());
  if ((head & 0x20) != 0 && !text.empty()) {
    const std::string once = text;
    while (text.size() <= runtime::LineReader<PieceStream>::kReadSize) text += once;
  }

  std::vector<std::string> pieces;
  for (std::string_view piece : fuzz::cut(text, sizes)) pieces.emplace_back(piece);

  asio::io_context io;
  std::vector<runtime::Line> lines;
  bool failed = false;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        runtime::LineReader<PieceStream> reader(PieceStream(io, std::move(pieces), fail), max_line);
        while (views) {
          while (const auto line = reader.take()) {
            check(line->text.find('\n') == std::string_view::npos, "a line holds no line feed");
            lines.push_back({std::string(line->text), line->cut});
          }
          if (reader.at_end()) {
            ended = true;
            co_return;
          }
          if (!(co_await reader.fill()).ok()) {
            failed = true;
            co_return;
          }
        }
        for (;;) {
          auto line = co_await reader.next();
          if (!line) {
            failed = true;
            co_return;
          }
          if (!*line) {
            ended = true;
            co_return;
          }
          check((*line)->text.find('\n') == std::string::npos, "a line holds no line feed");
          lines.push_back(std::move(**line));
        }
      },
      asio::detached);
  io.run();

  check(failed == fail && ended == !fail, "the reader ends as the stream ends");
  check(lines == expected_lines(text, !fail, max_line), "the lines are those of the whole text");
  return 0;
}
