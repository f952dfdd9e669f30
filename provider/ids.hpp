#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zorvane::provider {

/// Milliseconds since the Unix epoch of `now` (whole seconds x 1000 + nanoseconds / 10^6);
/// 0 when `now` lies before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

/// unix_millis() of the current system clock.
std::uint64_t unix_millis();

/// "turn-" + `unix_ms` + "-" + `sequence`, both in decimal.
std::string format_turn_id(std::uint64_t unix_ms, std::uint64_t sequence);

/// A per-adapter counter handing out 1, 2, 3, ... exactly once each, from any thread.
class Sequence {
 public:
  /// The next value; the first call gives 1.
  std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

/// Makes the turn ids of one adapter: the counter part starts at 1 and never repeats.
class TurnIds {
 public:
  /// A new turn id stamped with the current time.
  std::string next() { return format_turn_id(unix_millis(), sequence_.next()); }

 private:
  Sequence sequence_;
};

}  // namespace zorvane::provider
