#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::app {

/// The reply of "/api/device/start"; every member is required.
struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

/// One reply of "/api/device/poll".
struct DevicePollResponse {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::uint64_t> interval;
};

/// Decodes a start reply; Error("error decoding response body: ...") when a member is
/// missing or of the wrong type.
Result<DeviceStartResponse> parse_device_start(const nlohmann::json& body);
/// Decodes a poll reply, with the same errors.
Result<DevicePollResponse> parse_device_poll(const nlohmann::json& body);

/// What one poll reply means: the token when approved, std::nullopt while approval is
/// outstanding, or the error that ends the login.
Result<std::optional<std::string>> poll_outcome(const DevicePollResponse& poll);

/// The status of a poll that asks the agent to poll less often; a 429 reply stands for it.
inline constexpr std::string_view kSlowDown = "slow_down";

/// The poll reply a 429 ("too many attempts") stands for: status "slow_down", with its
/// Retry-After header as the interval when that is a whole number of seconds.
DevicePollResponse slow_down_reply(std::optional<std::string_view> retry_after);

/// The base interval of the polls after `poll`: 5 s longer after a slow-down (for good, as
/// device logins do), else unchanged.
std::uint64_t next_interval(const DevicePollResponse& poll, std::uint64_t interval);

/// The longest wait between two polls, whatever interval the server names.
inline constexpr std::uint64_t kMaxPollIntervalSeconds = 300;

/// The wait before the next poll: the poll's interval, else the start reply's, clamped to
/// 1 s .. kMaxPollIntervalSeconds before it becomes a duration (a huge interval cannot overflow).
std::chrono::seconds poll_wait(const DevicePollResponse& poll, std::uint64_t start_interval);

}  // namespace zorvane::app
