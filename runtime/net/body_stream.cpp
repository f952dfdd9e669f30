// Streamed reply bodies: the header is read by the exchange's deadline, the body chunk by
// chunk with no deadline, unless an idle limit restarts the stream's expiry before each read.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "runtime/net/exchange.hpp"

namespace zorvane::runtime::net {
namespace detail {
namespace {

/// A reply whose body is read as it arrives.
class StreamedBody final : public BodyStream::Impl {
 public:
  StreamedBody(Exchange exchange, std::string shown, std::optional<std::chrono::milliseconds> idle)
      : exchange_(std::move(exchange)), shown_(std::move(shown)), idle_(idle) {
    // A streamed body has no overall size limit; each chunk is bounded by the size of chunk_
    // instead.
    parser_.body_limit(boost::none);
  }

  asio::awaitable<Result<void>> read_header(Clock::time_point deadline) {
    exchange_.tcp().expires_at(deadline);
    auto [ec, n] =
        co_await bhttp::async_read_header(exchange_.stream, exchange_.buffer, parser_, use_tuple);
    (void)n;
    if (ec) co_return Error("receive: " + describe(ec));
    status_.code = parser_.get().result_int();
    headers_ = copy_headers(parser_.get().base());
    // Clears the header deadline, so body reads have no deadline unless next_chunk sets an idle
    // expiry.
    exchange_.tcp().expires_never();
    co_return Result<void>{};
  }

  const Status& status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }
  asio::any_io_executor executor() override { return exchange_.stream.get_executor(); }

  asio::awaitable<Result<std::optional<std::string>>> next_chunk() override {
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      // buffer_body writes straight into chunk_, and the parser lowers body.size by the number of
      // bytes it stores.
      body.data = chunk_.data();
      body.size = chunk_.size();
      if (idle_) exchange_.tcp().expires_after(*idle_);
      auto [ec, n] =
          co_await bhttp::async_read_some(exchange_.stream, exchange_.buffer, parser_, use_tuple);
      (void)n;
      // need_buffer only means chunk_ filled up. Those bytes are returned, and the next call
      // supplies a fresh buffer.
      if (ec == bhttp::error::need_buffer) ec = {};
      // Header errors get their prefix from exchange_shown, but body errors reach the caller
      // directly, so they carry the request text themselves.
      if (ec) co_return Error(shown_ + " failed: receive: " + describe(ec));
      const std::size_t got = chunk_.size() - parser_.get().body().size;
      // A read that yields no body bytes, such as one that consumes only chunked framing, loops
      // instead of returning an empty chunk.
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
    // nullopt marks the end of the body. Later calls return it at once because the parser stays
    // done.
    co_return std::optional<std::string>{};
  }

 private:
  Exchange exchange_;
  std::string shown_;
  std::optional<std::chrono::milliseconds> idle_;  // limit for each read of the body
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::array<char, 16384> chunk_{};
  Status status_;
  std::vector<Header> headers_;
};

}  // namespace

// The header is read before any BodyStream exists, so status() and headers() are valid as soon as
// one is returned. On failure, the StreamedBody and its exchange are destroyed here.
asio::awaitable<Result<BodyStream>> open_body(Exchange exchange, Clock::time_point deadline,
                                              std::string shown,
                                              std::optional<std::chrono::milliseconds> idle) {
  auto body = std::make_unique<StreamedBody>(std::move(exchange), std::move(shown), idle);
  if (auto h = co_await body->read_header(deadline); !h) co_return std::move(h).error();
  co_return BodyStream(std::move(body));
}

}  // namespace detail

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::~BodyStream() = default;
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
const Status& BodyStream::status() const {
  return impl_->status();
}
const std::vector<Header>& BodyStream::headers() const {
  return impl_->headers();
}
// The read is created here but awaited through run_on with the connection's executor, in the same
// way exchange_shown runs its task on its strand.
asio::awaitable<Result<std::optional<std::string>>> BodyStream::next_chunk() {
  auto read = impl_->next_chunk();
  co_return co_await detail::run_on(impl_->executor(), std::move(read));
}

// Concatenates chunks until nullopt. An empty body gives an empty string, and an error discards
// everything read so far.
asio::awaitable<Result<std::string>> BodyStream::read_rest() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

}  // namespace zorvane::runtime::net
