#include <gtest/gtest.h>

#include <set>

#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/auth/rate_limit.hpp"
#include "bin/zv-relay/auth/secrets.hpp"

namespace zorvane::zv_relay::auth {
namespace {

using runtime::net::ServerRequest;

ServerRequest with_headers(std::vector<runtime::net::Header> headers, bool tls = false) {
  ServerRequest request;
  request.headers = std::move(headers);
  request.tls = tls;
  return request;
}

TEST(SecretsTest, SecretsAre256RandomBitsInBase64Url) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto secret = random_secret("p_");
    ASSERT_EQ(secret.size(), 2u + 43u);
    EXPECT_EQ(secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 2),
              std::string::npos)
        << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretsTest, UserCodesUseTheirAlphabetAndAreReadBackHoweverTyped) {
  for (int i = 0; i < 50; ++i) {
    const auto code = new_user_code();
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(normalize_user_code(code), code);
  }
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"bcdf-ghjk", "BCDF-GHJK"},  {"BCDFGHJK", "BCDF-GHJK"},    {" bc df gh jk ", "BCDF-GHJK"},
      {"BCDF-GHJ", std::nullopt},  {"BCDF-GHJKL", std::nullopt}, {"ABCD-GHJK", std::nullopt},
      {"BCDF-GHJ1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases)
    EXPECT_EQ(normalize_user_code(typed), expected) << typed;
}

TEST(CredentialsTest, BearerTokensAndSessionCookiesAreFoundInTheirHeaders) {
  EXPECT_EQ(bearer_token(with_headers({{"authorization", "bearer  zvr_x "}})), "zvr_x");
  EXPECT_EQ(bearer_token(with_headers({{"Authorization", "Basic abc"}})), std::nullopt);
  EXPECT_EQ(bearer_token(with_headers({{"Authorization", "Bearer "}})), std::nullopt);
  EXPECT_EQ(session_cookie(with_headers({{"Cookie", "a=1; zv_session=s3cr3t; b=2"}})), "s3cr3t");
  EXPECT_EQ(session_cookie(with_headers({{"Cookie", "a=1"}, {"cookie", "zv_session=x"}})), "x");
  EXPECT_EQ(session_cookie(with_headers({{"Cookie", "zv_sessionx=1"}})), std::nullopt);
  EXPECT_EQ(session_cookie_header("v", 60, true),
            "zv_session=v; Path=/; HttpOnly; SameSite=Strict; Max-Age=60; Secure");
}

TEST(CredentialsTest, OnlyTheRelaysOwnOriginIsAllowed) {
  const std::string own = "https://relay.example";
  struct Case {
    std::vector<runtime::net::Header> headers;
    bool tls;
    bool allowed;
  };
  const Case cases[] = {
      {{}, false, true},
      {{{"Origin", "https://relay.example"}}, false, true},
      {{{"Origin", "https://RELAY.example:443"}}, false, true},
      {{{"Origin", "https://evil.example"}, {"Host", "relay.example"}}, true, false},
      {{{"Origin", "http://127.0.0.1:8787"}, {"Host", "127.0.0.1:8787"}}, false, true},
      {{{"Origin", "http://127.0.0.1:8787"}, {"Host", "127.0.0.1:8787"}}, true, false},
      {{{"Origin", "http://localhost:8787"}, {"Host", "127.0.0.1:8787"}}, false, false},
      {{{"Origin", "null"}, {"Host", "127.0.0.1:8787"}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(with_headers(c.headers, c.tls), own), c.allowed)
        << (c.headers.empty() ? "no origin" : c.headers[0].value);
  }
  EXPECT_EQ(origin_of("http://Example.com:80/x?y"), "http://example.com");
  EXPECT_EQ(origin_of("https://[::1]:8443/"), "https://[::1]:8443");
  EXPECT_EQ(origin_of("ftp://example.com"), std::nullopt);
}

TEST(FailureLimiterTest, BlocksAKeyAfterItsFailuresUntilTheWindowEnds) {
  auto now = std::chrono::steady_clock::time_point{};
  FailureLimiter limiter(3, std::chrono::seconds(60), 2, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.blocked("a"));
    limiter.record_failure("a");
  }
  EXPECT_TRUE(limiter.blocked("a"));
  EXPECT_FALSE(limiter.blocked("b"));
  now += std::chrono::seconds(60);
  EXPECT_FALSE(limiter.blocked("a"));

  // A full table forgets ended windows first, and never grows past its bound.
  limiter.record_failure("b");
  limiter.record_failure("c");
  for (int i = 0; i < 3; ++i) limiter.record_failure("d");
  EXPECT_TRUE(limiter.blocked("d"));
}

}  // namespace
}  // namespace zorvane::zv_relay::auth
