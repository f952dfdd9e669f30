/*
 * Tests the device-login and registration helpers: joining server URLs, parsing the relay's start
 * and poll replies, the outcome and waiting rules of the poll loop, the prompt texts, and the
 * requests sent to a FakeRelay. Pure functions get their values directly. device_start and
 * poll_device run through run_async against FakeRelay, whose recorded requests show the body and
 * query that reached it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "bin/zorvane/enrol/login.hpp"
#include "bin/zorvane/enrol/register.hpp"
#include "runtime/net/client.hpp"
#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/support/async.hpp"

namespace zorvane::app {
namespace {
using nlohmann::json;
using test::run_async;
using ::testing::HasSubstr;

TEST(ServerEndpoint, RemovesEveryTrailingSlash) {
  const struct {
    std::string server, out;
  } cases[] = {
      {"http://h:1", "http://h:1/api/x"},
      {"http://h:1/", "http://h:1/api/x"},
      {"http://h:1//", "http://h:1/api/x"},
      {"http://h:1/base/", "http://h:1/base/api/x"},
      {"", "/api/x"},
  };
  // Every trailing slash is removed before the path is appended, and a base path is kept.
  for (const auto& c : cases) EXPECT_EQ(server_endpoint(c.server, "/api/x"), c.out) << c.server;
}

TEST(DeviceStartReply, NeedsEveryMemberWithItsType) {
  const json good = {{"deviceCode", "d"},
                     {"userCode", "U"},
                     {"verificationUrl", "http://v"},
                     {"expiresIn", 600},
                     {"interval", 5}};
  auto parsed = parse_device_start(good);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->device_code, "d");
  EXPECT_EQ(parsed->user_code, "U");
  EXPECT_EQ(parsed->verification_url, "http://v");
  EXPECT_EQ(parsed->expires_in, 600u);
  EXPECT_EQ(parsed->interval, 5u);

  const struct {
    std::string member;
    json value;  // null: the member is left out
    std::string message;
  } bad[] = {
      {"deviceCode", nullptr, "missing member \"deviceCode\""},
      {"userCode", 7, "member \"userCode\" is not a string"},
      {"verificationUrl", nullptr, "missing member \"verificationUrl\""},
      {"expiresIn", -1, "member \"expiresIn\" is not a non-negative whole number"},
      {"interval", 1.5, "member \"interval\" is not a non-negative whole number"},
      {"interval", "5", "member \"interval\" is not a non-negative whole number"},
  };
  for (const auto& c : bad) {
    json body = good;
    if (c.value.is_null()) {
      body.erase(c.member);
    } else {
      body[c.member] = c.value;
    }
    auto out = parse_device_start(body);
    ASSERT_FALSE(out) << c.member;
    // Each error carries the same decoding prefix in front of its member-specific text.
    EXPECT_EQ(out.error().message(), "error decoding response body: " + c.message);
  }
  // A JSON array instead of an object is refused as well.
  EXPECT_FALSE(parse_device_start(json::array()));
}

TEST(DevicePollReply, StatusRequiredTokenAndIntervalOptional) {
  auto bare = parse_device_poll({{"status", "pending"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, "pending");
  EXPECT_FALSE(bare->token);
  EXPECT_FALSE(bare->interval);
  auto full = parse_device_poll({{"status", "approved"}, {"token", "t"}, {"interval", 0}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->token, "t");
  // An interval of 0 is accepted at parse time; poll_wait raises it later.
  EXPECT_EQ(full->interval, 0u);
  EXPECT_FALSE(parse_device_poll({{"token", "t"}}));
  EXPECT_FALSE(parse_device_poll({{"status", 1}}));
  // A negative interval is refused here, as it is in the start reply.
  EXPECT_FALSE(parse_device_poll({{"status", "pending"}, {"interval", -3}}));
  EXPECT_FALSE(parse_device_poll({{"status", "approved"}, {"token", 42}}));
}

TEST(PollOutcome, EndsOnlyOnTheNamedStatuses) {
  // Only the exact lower-case statuses approved, expired, not_found and consumed end the login.
  // Any other text, including another letter case, leaves the login outstanding with no token,
  // even when a token is given.
  const struct {
    std::string status;
    std::optional<std::string> token;
    std::optional<std::string> result_token;  // set: approval with this token
    std::string error;                        // set: the login ends with it
  } cases[] = {
      {"approved", "tok", "tok", ""},
      {"approved", std::nullopt, std::nullopt, "device approved but token missing"},
      {"expired", std::nullopt, std::nullopt, "device code expired"},
      {"not_found", std::nullopt, std::nullopt, "device code not found"},
      {"consumed", "tok", std::nullopt, "device code already used"},
      {"pending", "tok", std::nullopt, ""},
      {"Approved", "tok", std::nullopt, ""},
      {"EXPIRED", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    DevicePollResponse poll;
    poll.status = c.status;
    poll.token = c.token;
    auto out = poll_outcome(poll);
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.status;
      EXPECT_EQ(out.error().message(), c.error);
    } else {
      ASSERT_TRUE(out) << c.status;
      EXPECT_EQ(*out, c.result_token) << c.status;
    }
  }
}

TEST(PollWait, PollIntervalThenStartIntervalClampedToOneSecondUpToTheMaximum) {
  // Worked cases: with no poll interval and start 7, the wait is 7 s. With poll 0 and start 9, it
  // is 1 s, because a given poll interval wins even at zero and is then raised to 1. Anything
  // above 300, even past int64, becomes 300.
  const struct {
    std::optional<std::uint64_t> poll;
    std::uint64_t start;
    long seconds;
  } cases[] = {
      {std::nullopt, 0, 1},
      {std::nullopt, 1, 1},
      {std::nullopt, 7, 7},
      {5, 0, 5},
      {0, 9, 1},
      {1, 9, 1},
      {300, 0, 300},
      {301, 0, 300},
      {10'000'000'000, 0, 300},
      {std::numeric_limits<std::int64_t>::max(), 0, 300},
      {std::numeric_limits<std::uint64_t>::max(), 0, 300},
      {std::nullopt, std::numeric_limits<std::uint64_t>::max(), 300},
  };
  for (const auto& c : cases) {
    DevicePollResponse poll;
    poll.interval = c.poll;
    EXPECT_EQ(poll_wait(poll, c.start).count(), c.seconds) << c.start;
  }
}

TEST(SlowDown, A429IsASlowDownThatLengthensEveryLaterWait) {
  // Only plain digits that fit give an interval. A sign, a trailing space, words or an overflowing
  // number leave it unset.
  const struct {
    std::optional<std::string_view> retry_after;
    std::optional<std::uint64_t> interval;
  } replies[] = {
      {"30", 30},
      {"0", 0},
      {std::nullopt, std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"12 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& r : replies) {
    const auto poll = slow_down_reply(r.retry_after);
    EXPECT_EQ(poll.status, "slow_down");
    EXPECT_EQ(poll.interval, r.interval) << r.retry_after.value_or("(none)");
    // slow_down is not a final status, so poll_outcome succeeds with no token.
    ASSERT_TRUE(poll_outcome(poll));
    EXPECT_EQ(*poll_outcome(poll), std::nullopt) << "still outstanding";
  }
  DevicePollResponse pending;
  pending.status = "pending";
  DevicePollResponse slow;
  slow.status = "slow_down";
  // next_interval adds 5 on slow_down and keeps the interval otherwise: 5 becomes 10, and 0
  // becomes 5 and then 10.
  EXPECT_EQ(next_interval(pending, 5), 5u);
  EXPECT_EQ(next_interval(slow, 5), 10u);
  EXPECT_EQ(next_interval(slow, next_interval(slow, 0)), 10u);
  // The maximum input gives kMaxPollIntervalSeconds + 5 instead of overflowing, so the interval is
  // capped before 5 is added.
  EXPECT_EQ(next_interval(slow, std::numeric_limits<std::uint64_t>::max()),
            kMaxPollIntervalSeconds + 5);
}

TEST(Prompt, ExactLines) {
  DeviceStartResponse start;
  start.user_code = "AB-12";
  start.verification_url = "http://v/x";
  start.expires_in = 900;
  // The boolean picks one of two fixed heading lines, and both are followed by the indented URL.
  EXPECT_EQ(verification_prompt(start.verification_url, true),
            "認証用URLを開きます:\n  http://v/x\n");
  EXPECT_EQ(verification_prompt(start.verification_url, false),
            "認証用URLを開いてコードを入力してください:\n  http://v/x\n");
  // The second line takes its seconds from expires_in.
  EXPECT_EQ(code_prompt(start), "コード: AB-12\nこのコードの有効期限は900秒です。\n");
}

TEST(DeviceStart, SendsTheNameOrZorvaneWhenBlank) {
  test::FakeRelay relay;
  // Whitespace-only and empty names are sent as "Zorvane", while a padded name is sent untrimmed.
  const std::string names[] = {"  ", "", " my box "};
  for (const auto& name : names) {
    config::AgentConfig config;
    // Even with a trailing slash on the server, all three requests must reach /api/device/start.
    config.server = relay.url() + "/";
    config.name = name;
    runtime::net::Client client;
    auto start = run_async(device_start(client, config));
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->device_code, "device-code-1");
  }
  const auto seen = relay.requests_to("/api/device/start");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["body"], R"({"name":"Zorvane"})");
  EXPECT_EQ(seen[1]["body"], R"({"name":"Zorvane"})");
  EXPECT_EQ(seen[2]["body"], R"({"name":" my box "})");
}

TEST(PollDevice, FormEncodesTheDeviceCode) {
  test::FakeRelay relay;
  runtime::net::Client client;
  auto poll = run_async(poll_device(client, relay.url(), "a b+/&="));
  ASSERT_TRUE(poll) << poll.error().message();
  EXPECT_EQ(poll->status, "approved");
  const auto seen = relay.requests_to("/api/device/poll");
  ASSERT_EQ(seen.size(), 1u);
  // Form encoding turns the space into '+' and percent-encodes '+', '/', '&' and '=', so the code
  // cannot split the query.
  EXPECT_EQ(seen[0]["rawQuery"], "?device_code=a+b%2B%2F%26%3D");
}

TEST(RegistrationBody, TakesTheConfigurationUnchanged) {
  config::AgentConfig config;
  config.server = "http://relay.test//";
  config.agent_id = "agent-1";
  config.name = "   ";
  config.pairing_key = "k+/=";
  config.machine_id = "";
  config.token = "not in the body";
  // Exactly five members come out in key order, with values taken as given: no trimming, the
  // slashes kept, and the token left out.
  EXPECT_EQ(
      registration_body(config).dump(),
      R"({"agentId":"agent-1","machineId":"","name":"   ","pairingKey":"k+/=","server":"http://relay.test//"})");
}

TEST(FailedStatusMessage, StatusReasonAndBodyAsText) {
  // The result is the prefix, the status code, its reason phrase, a space and the body, so an
  // empty body still leaves the trailing space.
  EXPECT_EQ(failed_status_message("p: ", runtime::net::Status{404}, "gone"),
            "p: 404 Not Found gone");
  EXPECT_EQ(failed_status_message("p: ", runtime::net::Status{500}, ""),
            "p: 500 Internal Server Error ");
  // An invalid byte in the body is replaced by U+FFFD.
  EXPECT_EQ(failed_status_message("p: ", runtime::net::Status{400}, "a\xff"),
            "p: 400 Bad Request a\uFFFD");
}

}  // namespace
}  // namespace zorvane::app
