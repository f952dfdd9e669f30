// A reply body of the device login: the first byte chooses the start reply (odd) or a poll
// reply (even); the rest is the body's text.
// Properties: a decoded reply holds exactly the body's members of the right types; a poll's
// outcome is the token only for "approved" with a token, one of the four fixed errors for
// the ending statuses, and "still waiting" for anything else; the wait before the next poll
// is the named interval clamped to 1 s .. 300 s, never zero, never longer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bin/zorvane/enrol/device_reply.hpp"
#include "fuzz/support/check.hpp"
#include "runtime/json.hpp"

namespace {

using namespace zorvane;
using namespace zorvane::app;
using fuzz::check;
using runtime::Json;

bool whole(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

void check_start(const Json& body) {
  auto start = parse_device_start(body);
  const auto text = [&](const char* key) { return body.contains(key) && body[key].is_string(); };
  const auto count = [&](const char* key) { return body.contains(key) && whole(body[key]); };
  const bool valid = body.is_object() && text("deviceCode") && text("userCode") &&
                     text("verificationUrl") && count("expiresIn") && count("interval");
  check(start.ok() == valid, "a start reply needs its five members with their types");
  if (!start) {
    check(start.error().message().starts_with("error decoding response body: "),
          "a bad start reply is a decoding error");
    return;
  }
  check(start->device_code == body["deviceCode"] && start->user_code == body["userCode"] &&
            start->verification_url == body["verificationUrl"] &&
            start->expires_in == body["expiresIn"] && start->interval == body["interval"],
        "a start reply keeps its members");
}

void check_poll(const Json& body, std::uint64_t start_interval) {
  auto poll = parse_device_poll(body);
  if (!poll) {
    check(poll.error().message().starts_with("error decoding response body: "),
          "a bad poll reply is a decoding error");
    return;
  }
  check(body.is_object() && body["status"] == poll->status, "a poll reply has its status");
  const bool has_token = body.contains("token") && !body["token"].is_null();
  check(poll->token.has_value() == has_token && (!has_token || body["token"] == *poll->token),
        "a token is read when present");
  const bool has_interval = body.contains("interval") && !body["interval"].is_null();
  check(poll->interval.has_value() == has_interval &&
            (!has_interval || body["interval"] == *poll->interval),
        "an interval is read when present");

  const auto outcome = poll_outcome(*poll);
  const std::string& status = poll->status;
  if (status == "expired" || status == "not_found" || status == "consumed" ||
      (status == "approved" && !poll->token)) {
    check(!outcome.ok(), "an ending status ends the login");
    const std::string& why = outcome.error().message();
    check(why == "device code expired" || why == "device code not found" ||
              why == "device code already used" || why == "device approved but token missing",
          "an ending status has its fixed message");
  } else if (status == "approved") {
    check(outcome.ok() && *outcome == poll->token, "an approval gives the token");
  } else {
    check(outcome.ok() && !outcome->has_value(), "any other status keeps polling");
  }

  const auto wait = poll_wait(*poll, start_interval);
  const std::uint64_t named = poll->interval.value_or(start_interval);
  check(wait.count() >= 1 && static_cast<std::uint64_t>(wait.count()) <= kMaxPollIntervalSeconds,
        "the wait is 1 s to 300 s");
  check(named < 1 || named > kMaxPollIntervalSeconds ||
            static_cast<std::uint64_t>(wait.count()) == named,
        "a wait within the limits is the one named");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::uint64_t start_interval = std::uint64_t{in.byte()} << (mode & 0x3F);
  auto body = runtime::parse_json(in.rest());
  if (!body) return 0;
  if (mode & 1) {
    check_start(*body);
  } else {
    check_poll(*body, start_interval);
  }
  return 0;
}
