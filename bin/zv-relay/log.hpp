#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::zv_relay {

/// Writes one line "<UTC time> zv-relay: <message>" to standard error. Callers never pass
/// tokens, keys, request queries or bodies, and pass what a client chose through log_value.
/// Control characters left in `message` are escaped and a message is cut at 4096 bytes, so
/// that one call always writes exactly one line.
void log_line(std::string_view message);

/// A refusal's log_line, of which at most a burst of 50 and then 10 a second are written;
/// the next one written after some were held back is preceded by how many.
void log_refusal(std::string_view message);

/// Writes how many refusal lines were held back since the last one written, if any.
void log_held_back_refusals();

/// `value` fit for a log line: backslashes, control characters and bytes that are not UTF-8
/// are written as "\xNN", and a value longer than `max_bytes` is cut there and ends with
/// "... (<n> bytes)".
std::string log_value(std::string_view value, std::size_t max_bytes = 200);

/// A budget of lines: a burst, then a steady rate. Not thread-safe.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  LineBudget(double burst, double per_second) : burst_(burst), rate_(per_second), tokens_(burst) {}

  /// Whether a line may be written at `now`; counts the ones that may not.
  bool admit(Clock::time_point now);
  /// How many lines were refused since the last call.
  std::uint64_t take_refused();

 private:
  const double burst_, rate_;
  double tokens_;
  Clock::time_point last_{};
  std::uint64_t refused_ = 0;
};

}  // namespace zorvane::zv_relay
