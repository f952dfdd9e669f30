#include "provider/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zorvane::provider {

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t unix_millis() {
  return unix_millis(std::chrono::system_clock::now());
}

std::string new_uuid_v4() {
  // Each thread keeps its own generator: the generator object is not thread-safe, and the
  // operating system's entropy source needs no seeding.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string format_turn_id(std::uint64_t unix_ms, std::uint64_t sequence) {
  std::string id = "turn-";
  id += std::to_string(unix_ms);
  id += '-';
  id += std::to_string(sequence);
  return id;
}

}  // namespace zorvane::provider
