/*
 * Hands out a child process's JSON stdout lines by predicate. wait() first scans reports kept from
 * earlier calls, then reads new lines until the deadline, keeping each non-matching one in arrival
 * order.
 */
#include "tests/fakes/reports/report_stream.hpp"

namespace zorvane::test {

std::optional<nlohmann::json> ReportStream::wait(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (match(*it)) {
      auto found = std::move(*it);
      pending_.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = process_.read_line(left);
    // A closed stream or a read timeout ends the wait as nullopt; a line that is not JSON throws
    // from parse.
    if (!line) return std::nullopt;
    auto report = nlohmann::json::parse(*line);
    if (match(report)) return report;
    pending_.push_back(std::move(report));
  }
}

}  // namespace zorvane::test
