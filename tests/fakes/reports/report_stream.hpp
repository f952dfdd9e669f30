#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/support/process.hpp"

namespace zorvane::test {

/// The JSON lines a test peer reports on its standard output, taken by match rather than in
/// order: wait() consumes the first report `match` accepts, and reports passed over stay for
/// later calls.
class ReportStream {
 public:
  explicit ReportStream(Spawned& process) : process_(process) {}

  std::optional<nlohmann::json> wait(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds timeout);

 private:
  Spawned& process_;
  std::deque<nlohmann::json> pending_;
};

}  // namespace zorvane::test
