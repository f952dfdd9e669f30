/*
 * Checks the relay's authentication helpers through their public functions: random secrets and
 * user codes, bearer tokens and session cookies read from request headers, which Host and Origin
 * values a SiteNames accepts, per-key quotas whose leases give slots back when released, and a
 * failure limiter driven by a clock the test controls. Requests are built with with_headers and
 * results are compared with fixed expected values, so no network or real time is involved. The
 * Quota and FailureLimiter tests depend on call order, since each step sees the slots or failures
 * recorded by earlier steps.
 */
#include <gtest/gtest.h>

#include <set>

#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/auth/quota.hpp"
#include "bin/zv-relay/auth/rate_limit.hpp"
#include "bin/zv-relay/auth/secrets.hpp"

namespace zorvane::zv_relay::auth {
namespace {

using runtime::net::ServerRequest;

// Builds a bare request that carries only the given headers and TLS flag, which are the parts the
// credential and origin helpers read in these tests.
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
    // The prefix "p_" is 2 bytes, and 256 bits in unpadded base64url take 43 characters: 42
    // characters carry 252 bits and one more carries the last 4. That gives 45 in all.
    ASSERT_EQ(secret.size(), 2u + 43u);
    // The scan starts at index 2 so the prefix is skipped, and any byte outside the base64url
    // alphabet fails.
    EXPECT_EQ(secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 2),
              std::string::npos)
        << secret;
    seen.insert(secret);
  }
  // Fifty distinct values from fifty draws; a single repeat fails the test.
  EXPECT_EQ(seen.size(), 50u);
  // Pins digest to one fixed 64-character lowercase hex string, so any change to the hash or its
  // encoding fails here.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretsTest, UserCodesUseTheirAlphabetAndAreReadBackHoweverTyped) {
  for (int i = 0; i < 50; ++i) {
    const auto code = new_user_code();
    // A code is 4 characters, a dash, then 4 more, and normalising a freshly made code must leave
    // it unchanged.
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(normalize_user_code(code), code);
  }
  // Lower case is raised, and spaces or a missing dash are tolerated. A wrong length, or
  // characters the alphabet lacks (here 'A' and '1'), gives nullopt, as does empty input.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"bcdf-ghjk", "BCDF-GHJK"},  {"BCDFGHJK", "BCDF-GHJK"},    {" bc df gh jk ", "BCDF-GHJK"},
      {"BCDF-GHJ", std::nullopt},  {"BCDF-GHJKL", std::nullopt}, {"ABCD-GHJK", std::nullopt},
      {"BCDF-GHJ1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases)
    EXPECT_EQ(normalize_user_code(typed), expected) << typed;
}

TEST(CredentialsTest, BearerTokensAndSessionCookiesAreFoundInTheirHeaders) {
  // Header names and the scheme word match without regard to case, and spaces around the token are
  // trimmed. A non-Bearer scheme or an empty token gives nullopt.
  EXPECT_EQ(bearer_token(with_headers({{"authorization", "bearer  zvr_x "}})), "zvr_x");
  EXPECT_EQ(bearer_token(with_headers({{"Authorization", "Basic abc"}})), std::nullopt);
  EXPECT_EQ(bearer_token(with_headers({{"Authorization", "Bearer "}})), std::nullopt);
  // The cookie is found among other pairs and across several Cookie headers, and its name must
  // match exactly, so zv_sessionx does not count.
  EXPECT_EQ(session_cookie(with_headers({{"Cookie", "a=1; zv_session=s3cr3t; b=2"}})), "s3cr3t");
  EXPECT_EQ(session_cookie(with_headers({{"Cookie", "a=1"}, {"cookie", "zv_session=x"}})), "x");
  EXPECT_EQ(session_cookie(with_headers({{"Cookie", "zv_sessionx=1"}})), std::nullopt);
  // The attribute order is fixed, and the final true argument adds Secure.
  EXPECT_EQ(session_cookie_header("v", 60, true),
            "zv_session=v; Path=/; HttpOnly; SameSite=Strict; Max-Age=60; Secure");
}

TEST(SiteNamesTest, OnlyTheRelaysOwnHostsAreAnswered) {
  // Four sites: bound to loopback, reached through a public https name, bound to every address,
  // and bound to a named host.
  const SiteNames loopback("http://127.0.0.1:8787", "127.0.0.1", 8787, false);
  const SiteNames public_name("https://relay.example", "127.0.0.1", 8787, false);
  const SiteNames everywhere("http://127.0.0.1:8787", "0.0.0.0", 8787, false);
  const SiteNames named("http://box.lan:9000", "box.lan", 9000, false);
  struct Case {
    const SiteNames& site;
    std::string host;
    bool allowed;
  };
  // Loopback aliases match only on the bound port, and a Host without a port counts as port 80.
  // Userinfo, text after the port or an empty port is refused. A public URL adds its own name at
  // the default https port, while the bound address still answers.
  const Case cases[] = {
      {loopback, "127.0.0.1:8787", true},
      {loopback, "LOCALHOST:8787", true},
      {loopback, "[::1]:8787", true},
      {loopback, "evil.example:8787", false},  // a name rebound to the loopback address
      {loopback, "127.0.0.1", false},          // port 80
      {loopback, "127.0.0.1:8788", false},
      {loopback, "127.0.0.1:8787.evil.example", false},
      {loopback, "user@127.0.0.1:8787", false},
      {loopback, "127.0.0.1:", false},
      {loopback, "", false},
      {public_name, "relay.example", true},  // through a proxy that speaks https for it
      {public_name, "relay.example:443", true},
      {public_name, "127.0.0.1:8787", true},
      {public_name, "relay.example:8787", false},
      {public_name, "other.example", false},
      {everywhere, "192.168.1.20:8787", true},
      {everywhere, "[fe80::1]:8787", true},
      {everywhere, "localhost:8787", true},
      {everywhere, "192.168.1.20:80", false},
      {everywhere, "evil.example:8787", false},
      {named, "box.lan:9000", true},
      {named, "localhost:9000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.site.host_allowed(c.host), c.allowed) << c.host;
}

TEST(SiteNamesTest, OriginsAreComparedAsSchemeHostAndPort) {
  const SiteNames loopback("http://127.0.0.1:8787", "127.0.0.1", 8787, false);
  const SiteNames public_name("https://relay.example", "127.0.0.1", 8787, false);
  const SiteNames tls("https://127.0.0.1:8443", "127.0.0.1", 8443, true);
  struct Case {
    const SiteNames& site;
    std::string origin;
    bool allowed;
  };
  // An origin must be exactly scheme, host and port. Any path (even "/"), query or userinfo fails,
  // as does another scheme or a missing non-default port. "null" and empty fail too, while https
  // with port 443 matches a public URL given without a port.
  const Case cases[] = {
      {loopback, "http://127.0.0.1:8787", true},
      {loopback, "HTTP://LocalHost:8787", true},
      {loopback, "http://[::1]:8787", true},
      {loopback, "http://127.0.0.1:8787.evil.example", false},
      {loopback, "http://127.0.0.1:8787/x", false},
      {loopback, "http://127.0.0.1:8787/", false},
      {loopback, "http://127.0.0.1:8787?x", false},
      {loopback, "http://user@127.0.0.1:8787", false},
      {loopback, "https://127.0.0.1:8787", false},
      {loopback, "http://127.0.0.1", false},
      {loopback, "http://evil.example:8787", false},
      {loopback, "null", false},
      {loopback, "", false},
      {public_name, "https://relay.example", true},
      {public_name, "https://RELAY.example:443", true},
      {public_name, "http://relay.example", false},
      {public_name, "https://relay.example.evil", false},
      {tls, "https://localhost:8443", true},
      {tls, "http://127.0.0.1:8443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.site.origin_allowed(c.origin), c.allowed) << c.origin;

  // A request without an Origin comes from no page at all.
  EXPECT_TRUE(origin_allowed(with_headers({}), loopback));
  EXPECT_FALSE(origin_allowed(with_headers({{"Origin", "http://evil"}}), loopback));
}

TEST(QuotaTest, EachKeyHoldsAtMostItsCapUntilItGivesSlotsBack) {
  // A cap of 2 slots per key; take returns an empty lease once that key is full.
  Quota quota(2);
  auto a1 = quota.take(1);
  auto a2 = quota.take(1);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(quota.take(1));
  EXPECT_TRUE(quota.take(2));  // taken and given back at once
  // The true argument lets this take go past the cap, so key 1 holds 3. Releasing two leases
  // brings it to 1, which leaves room for one more.
  auto replacing = quota.take(1, true);
  EXPECT_EQ(quota.held(1), 3u);
  a1.reset();
  replacing.reset();
  EXPECT_EQ(quota.held(1), 1u);
  EXPECT_TRUE(quota.take(1));
  // The lease for key 2 was a temporary, so its slot was already given back.
  EXPECT_EQ(quota.held(2), 0u);
}

// A connection's task can be destroyed after the relay when the relay stops: its lease then
// gives back to counts it keeps alive itself (the sanitizer builds saw freed memory read here).
TEST(QuotaTest, ALeaseMayOutliveItsQuota) {
  std::shared_ptr<void> lease;
  {
    Quota quota(1);
    lease = quota.take(7);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(quota.take(7));
  }
  // The release runs after the Quota is destroyed and must not touch it.
  lease.reset();
}

TEST(FailureLimiterTest, BlocksAKeyAfterItsFailuresUntilTheWindowEnds) {
  auto now = std::chrono::steady_clock::time_point{};
  // Three failures per key within a 60-second window, a table bound of 2, and a clock that only
  // moves when the test moves it.
  FailureLimiter limiter(3, std::chrono::seconds(60), 2, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.blocked("a"));
    limiter.record_failure("a");
  }
  EXPECT_TRUE(limiter.blocked("a"));
  EXPECT_FALSE(limiter.blocked("b"));
  // Exactly 60 seconds later the window counts as ended, so it ends at its boundary, not after it.
  now += std::chrono::seconds(60);
  EXPECT_FALSE(limiter.blocked("a"));

  // A full table forgets ended windows first, and never grows past its bound.
  limiter.record_failure("b");
  limiter.record_failure("c");
  // d is still tracked and blocked after its three failures, even though b and c were recorded
  // just before it.
  for (int i = 0; i < 3; ++i) limiter.record_failure("d");
  EXPECT_TRUE(limiter.blocked("d"));
}

}  // namespace
}  // namespace zorvane::zv_relay::auth
