#pragma once

#include <cstddef>
#include <string_view>

#include "bin/zv-relay/routing/router.hpp"
#include "runtime/outbox.hpp"

namespace zorvane::zv_relay::sessions {

/// How a routed frame counts against a connection's bound: with what it really occupies (its
/// buffer and its bookkeeping, not just its text), so no client can make the relay hold more
/// than the bound for it.
struct RoutedFrameMeasure {
  /// What a queued frame occupies besides its text: the string and the shared pointer's
  /// control block, and its slots in the queue and in the writer's batch.
  static constexpr std::size_t kFrameOverhead = 128;

  static std::string_view text(const routing::Frame& frame) { return *frame; }
  static std::size_t cost(const routing::Frame& frame) {
    return frame->capacity() + kFrameOverhead;
  }
};

/// The frames waiting to be sent on one connection.
using Outbox = runtime::Outbox<routing::Frame, RoutedFrameMeasure>;

/// Bytes the writer takes at most at a time (or one frame, when it is larger).
inline constexpr std::size_t kBatchBytes = 1024 * 1024;

}  // namespace zorvane::zv_relay::sessions
