#include "bin/zv-relay/log.hpp"

#include <chrono>
#include <ctime>
#include <string>

#include "runtime/console.hpp"

namespace zorvane::zv_relay {

void log_line(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line(stamp, n);
  line += " zv-relay: ";
  line += message;
  line += '\n';
  runtime::print(stderr, line);
}

}  // namespace zorvane::zv_relay
