#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runtime/detail/wait_list.hpp"

namespace zorvane::relay {

/// The most bytes of frames one connection holds for sending.
inline constexpr std::size_t kOutboxBytes = 64 * 1024 * 1024;

/// The frames one relay connection has yet to send, bounded in bytes, with replies leaving
/// before streamed events. Copies share one queue; any thread may push, one coroutine (the
/// connection's writer) takes. A push that would pass the bound closes the outbox instead and
/// marks it overflowed: the relay does not keep up, and the connection is given up rather than
/// letting the agent's memory grow at the relay's pace.
class Outbox {
 public:
  enum class Lane { Reply, Event };

  explicit Outbox(std::size_t max_bytes = kOutboxBytes);

  /// Queues `frame` behind the others of its lane; false (and `frame` dropped) when the outbox
  /// is closed or this frame closed it by passing the bound.
  bool push(std::string frame, Lane lane) const;

  /// Moves queued frames into `out` (cleared first), replies first, until `max_bytes` are
  /// taken (always at least one frame); false when nothing is queued.
  bool try_take(std::vector<std::string>& out, std::size_t max_bytes) const;

  /// Waits until a frame is queued or the outbox is closed, then takes as try_take does; false
  /// once the outbox is closed.
  boost::asio::awaitable<bool> take(std::vector<std::string>& out, std::size_t max_bytes) const;

  /// Completes once the outbox is closed: the connection is over.
  boost::asio::awaitable<void> closed() const;

  /// Refuses further frames, drops the queued ones and wakes every waiter.
  void close() const;

  /// True once a push passed the bound.
  bool overflowed() const;

 private:
  struct Frames : runtime::detail::Waitable {
    // All guarded by mutex.
    std::deque<std::string> replies;
    std::deque<std::string> events;
    std::size_t bytes = 0;
    bool closed = false;
    bool overflowed = false;
  };
  /// Separate from Frames so that waiting for the end is not woken by every push.
  struct End : runtime::detail::Waitable {
    bool closed = false;  // guarded by mutex
  };

  std::shared_ptr<Frames> frames_;
  std::shared_ptr<End> end_;
  std::size_t max_bytes_;
};

}  // namespace zorvane::relay
