/*
 * Converts system-clock time to Unix milliseconds and builds turn ids of the form
 * "turn-<ms>-<sequence>" in decimal.
 */
#include "provider/ids.hpp"

namespace zorvane::provider {

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A negative count cast to uint64_t would wrap to a huge value, so times before the epoch clamp
  // to 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t unix_millis() {
  return unix_millis(std::chrono::system_clock::now());
}

// For example, 1234 and 3 give "turn-1234-3".
std::string format_turn_id(std::uint64_t unix_ms, std::uint64_t sequence) {
  std::string id = "turn-";
  id += std::to_string(unix_ms);
  id += '-';
  id += std::to_string(sequence);
  return id;
}

}  // namespace zorvane::provider
