// A connection runs two tasks on its strand: the reader (run's own loop) and the writer, which
// takes everything queued in the outbox at once and writes it as one corked batch. Either ends
// the other: the writer aborts the socket when it stops, the reader closes the outbox. A
// replacement or an overflow, which arrive from other threads, post an abort to the strand.
#include "bin/zv-relay/sessions/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <vector>

namespace zorvane::zv_relay::sessions {
namespace asio = boost::asio;
using runtime::net::WebSocketFrame;

Connection::Connection(std::unique_ptr<runtime::net::ServerWebSocket> socket,
                       std::size_t max_queue_bytes)
    : strand_(socket->executor()), socket_(std::move(socket)), outbox_(max_queue_bytes) {}

Connection::~Connection() {
  asio::post(strand_, [socket = std::move(socket_)] {});
}

bool Connection::deliver(const routing::Frame& frame) {
  const auto outcome = outbox_.push(frame);
  if (outcome == Outbox::Push::Overflowed) {
    ending_ = Ending::TooSlow;
    drop();
  }
  return outcome == Outbox::Push::Queued;
}

void Connection::deliver_first(const routing::Frame& frame) {
  (void)outbox_.push(frame, Outbox::Lane::Urgent);
}

void Connection::replaced() {
  ending_ = Ending::Replaced;
  outbox_.close();
  drop();
}

void Connection::revoked() {
  ending_ = Ending::Revoked;
  outbox_.close();
  drop();
}

void Connection::drop() {
  asio::post(strand_, [self = shared_from_this()] { self->socket_->abort(); });
}

asio::awaitable<void> Connection::write_loop() {
  std::vector<routing::Frame> batch;
  std::vector<std::string_view> texts;
  while (co_await outbox_.take(batch, kBatchBytes)) {
    texts.clear();
    for (const auto& frame : batch) texts.emplace_back(*frame);
    if (!co_await socket_->write_texts(texts)) break;
    outbox_.sent(batch);
  }
  if (socket_->write_stalled()) ending_ = Ending::TooSlow;
  socket_->abort();
}

asio::awaitable<Ending> Connection::run(FrameHandler on_frame) {
  auto self = shared_from_this();
  // The writer reports its end through this timer: both run on the strand.
  asio::steady_timer writer_done(strand_, asio::steady_timer::time_point::max());
  bool writer_finished = false;
  asio::co_spawn(strand_, write_loop(),
                 asio::bind_executor(strand_, [&writer_done, &writer_finished](std::exception_ptr) {
                   writer_finished = true;
                   writer_done.cancel();
                 }));

  for (;;) {
    auto frame = co_await socket_->read();
    if (!frame || frame->kind == WebSocketFrame::Kind::Close) break;
    on_frame(*frame);
  }
  outbox_.close();
  socket_->abort();
  if (!writer_finished) co_await writer_done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ending_.load();
}

}  // namespace zorvane::zv_relay::sessions
