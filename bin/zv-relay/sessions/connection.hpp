#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "bin/zv-relay/routing/router.hpp"
#include "bin/zv-relay/sessions/outbox.hpp"
#include "runtime/net/server_websocket.hpp"

namespace zorvane::zv_relay::sessions {

/// How a connection ended, for the log.
enum class Ending { Closed, Replaced, TooSlow, Revoked };

/// One WebSocket client of the relay, as the router sees it: frames delivered to it wait in a
/// bounded outbox that a writer task drains, so no sender ever waits for this client. A
/// client that lets the outbox overflow is dropped at once.
class Connection final : public routing::Subscriber,
                         public std::enable_shared_from_this<Connection> {
 public:
  using FrameHandler = std::function<void(runtime::net::WebSocketFrame& frame)>;

  Connection(std::unique_ptr<runtime::net::ServerWebSocket> socket, std::size_t max_queue_bytes);
  /// The socket is closed on its own strand, whichever thread lets go of the connection last.
  ~Connection() override;

  bool deliver(const routing::Frame& frame) override;
  void replaced() override;
  /// What the connection was opened with ended (sign-out, revocation, expiry, removal): the
  /// connection ends at once.
  void revoked();
  /// Queues `frame` ahead of the frames delivered normally (for the greeting, before run()).
  void deliver_first(const routing::Frame& frame);

  /// Reads until the client goes away or is dropped, handing each message to `on_frame` on the
  /// connection's strand, while the writer sends what is delivered. Call once, on the strand.
  boost::asio::awaitable<Ending> run(FrameHandler on_frame);

 private:
  boost::asio::awaitable<void> write_loop();
  void drop();

  const boost::asio::any_io_executor strand_;
  std::unique_ptr<runtime::net::ServerWebSocket> socket_;  // used on strand_ only
  Outbox outbox_;
  std::atomic<Ending> ending_{Ending::Closed};
};

}  // namespace zorvane::zv_relay::sessions
