/*
 * Decodes the device-login replies of the relay server and turns them into polling decisions.
 * parse_device_start and parse_device_poll check members through string_member and count_member,
 * which build the shared "error decoding response body" errors. poll_outcome maps a status to a
 * token, a wait or a failure, and slow_down_reply, next_interval and poll_wait decide how long to
 * wait between polls.
 */
#include "bin/zorvane/enrol/device_reply.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace zorvane::app {
using nlohmann::json;

namespace {

Error decoding_error(const std::string& what) {
  return Error("error decoding response body: " + what);
}

Result<std::string> string_member(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return decoding_error(std::string("missing member \"") + name + "\"");
  if (!it->is_string())
    return decoding_error(std::string("member \"") + name + "\" is not a string");
  return it->get<std::string>();
}

Result<std::uint64_t> count_member(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return decoding_error(std::string("missing member \"") + name + "\"");
  // Integers only, so 1.5 and "5" are refused; a signed integer is also checked for sign, so -1 is
  // refused while 0 and 30 pass.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return decoding_error(std::string("member \"") + name +
                          "\" is not a non-negative whole number");
  }
  return it->get<std::uint64_t>();
}

}  // namespace

Result<DeviceStartResponse> parse_device_start(const json& body) {
  if (!body.is_object()) return decoding_error("expected a JSON object");
  DeviceStartResponse out;
  auto device_code = string_member(body, "deviceCode");
  if (!device_code) return std::move(device_code).error();
  auto user_code = string_member(body, "userCode");
  if (!user_code) return std::move(user_code).error();
  auto verification_url = string_member(body, "verificationUrl");
  if (!verification_url) return std::move(verification_url).error();
  auto expires_in = count_member(body, "expiresIn");
  if (!expires_in) return std::move(expires_in).error();
  auto interval = count_member(body, "interval");
  if (!interval) return std::move(interval).error();
  out.device_code = std::move(*device_code);
  out.user_code = std::move(*user_code);
  out.verification_url = std::move(*verification_url);
  out.expires_in = *expires_in;
  out.interval = *interval;
  return out;
}

Result<DevicePollResponse> parse_device_poll(const json& body) {
  if (!body.is_object()) return decoding_error("expected a JSON object");
  DevicePollResponse out;
  auto status = string_member(body, "status");
  if (!status) return std::move(status).error();
  out.status = std::move(*status);
  // token and interval are optional in a poll reply: absent and null both leave them empty, but a
  // present value of the wrong type is an error.
  if (body.contains("token") && !body["token"].is_null()) {
    auto token = string_member(body, "token");
    if (!token) return std::move(token).error();
    out.token = std::move(*token);
  }
  if (body.contains("interval") && !body["interval"].is_null()) {
    auto interval = count_member(body, "interval");
    if (!interval) return std::move(interval).error();
    out.interval = *interval;
  }
  return out;
}

Result<std::optional<std::string>> poll_outcome(const DevicePollResponse& poll) {
  if (poll.status == "expired") return Error("device code expired");
  if (poll.status == "not_found") return Error("device code not found");
  if (poll.status == "consumed") return Error("device code already used");
  if (poll.status == "approved") {
    if (!poll.token) return Error("device approved but token missing");
    return std::optional<std::string>(*poll.token);
  }
  // Any other status, such as "pending" or "slow_down", means approval is still outstanding and
  // polling goes on.
  return std::optional<std::string>();
}

DevicePollResponse slow_down_reply(std::optional<std::string_view> retry_after) {
  DevicePollResponse out;
  out.status = std::string(kSlowDown);
  std::uint64_t seconds = 0;
  if (retry_after) {
    const auto [end, ec] =
        std::from_chars(retry_after->data(), retry_after->data() + retry_after->size(), seconds);
    // Only a whole number filling the entire header counts: "30" gives 30, while "30s", an HTTP
    // date, an empty value or a number too large for 64 bits leave the interval empty.
    if (ec == std::errc() && end == retry_after->data() + retry_after->size()) {
      out.interval = seconds;
    }
  }
  return out;
}

std::uint64_t next_interval(const DevicePollResponse& poll, std::uint64_t interval) {
  if (poll.status != kSlowDown) return interval;
  // Capping before adding keeps growth bounded: 5 becomes 10, and 1000 becomes min(1000, 300) + 5
  // = 305, which poll_wait then clamps back to 300.
  return std::min(interval, kMaxPollIntervalSeconds) + 5;
}

std::chrono::seconds poll_wait(const DevicePollResponse& poll, std::uint64_t start_interval) {
  const std::uint64_t seconds =
      std::clamp<std::uint64_t>(poll.interval.value_or(start_interval), 1, kMaxPollIntervalSeconds);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace zorvane::app
