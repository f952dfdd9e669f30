/*
 * Tests build_ws_url, which turns the configured server address into the agent's relay WebSocket
 * address, and redact_secret, which masks a secret in text such as a URL or error message. The URL
 * cases share one configuration from config_with and vary only the server string. Each case checks
 * the scheme mapping and the fixed path and query that replace whatever path, query and fragment
 * the server carried. The error cases check the message text and the number of wrapped causes.
 */
#include "bin/zorvane/relay_link/url.hpp"

#include <gtest/gtest.h>

namespace zorvane::relay_link {
namespace {

// Builds a configuration whose name and token need query encoding: the space in "my laptop" is
// expected as "+", and the token's "+", "/" and "=" as %2B, %2F and %3D.
config::AgentConfig config_with(std::string server) {
  config::AgentConfig c;
  c.server = std::move(server);
  c.agent_id = "agent-1234abcd";
  c.name = "my laptop";
  c.token = "t+k/=";
  return c;
}

// http maps to ws and https to wss; ws and wss pass through, and an upper-case scheme such as
// "WSS" is accepted. User info, host and port are kept. Path, query and fragment are dropped in
// favour of /api/relay with role, agentId, name and token, in that order.
TEST(BuildWsUrlTest, MapsSchemeKeepsAuthorityAndReplacesPathAndQuery) {
  struct Case {
    std::string server, expected;
  };
  const Case cases[] = {
      {"http://relay.example:8080/base/path?x=1#frag",
       "ws://relay.example:8080/api/"
       "relay?role=agent&agentId=agent-1234abcd&name=my+laptop&token=t%2Bk%2F%3D"},
      {"https://relay.example",
       "wss://relay.example/api/"
       "relay?role=agent&agentId=agent-1234abcd&name=my+laptop&token=t%2Bk%2F%3D"},
      {"WSS://user:pw@relay.example:443/",
       "wss://user:pw@relay.example:443/api/"
       "relay?role=agent&agentId=agent-1234abcd&name=my+laptop&token=t%2Bk%2F%3D"},
      {"ws://127.0.0.1:8787",
       "ws://127.0.0.1:8787/api/"
       "relay?role=agent&agentId=agent-1234abcd&name=my+laptop&token=t%2Bk%2F%3D"},
  };
  for (const auto& c : cases) {
    auto url = build_ws_url(config_with(c.server));
    // ASSERT rather than EXPECT, so a failed build stops the case before *url is read; the error
    // report names the failing server string.
    ASSERT_TRUE(url.ok()) << c.server << ": " << url.error().report();
    EXPECT_EQ(*url, c.expected);
  }
}

// Empty agent id, name and token still appear as keys with empty values rather than being left out
// of the query.
TEST(BuildWsUrlTest, EmptyValuesAreStillSent) {
  config::AgentConfig c;
  c.server = "http://h";
  c.agent_id = c.name = c.token = "";
  EXPECT_EQ(*build_ws_url(c), "ws://h/api/relay?role=agent&agentId=&name=&token=");
}

// Two failure kinds: a URL that parses but has a scheme other than http, https, ws or wss, and
// text that does not parse, whose error wraps exactly one cause.
TEST(BuildWsUrlTest, RejectsUnparsableUrlsAndOtherSchemes) {
  auto ftp = build_ws_url(config_with("ftp://files.example"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message(), "unsupported scheme: ftp");

  auto bad = build_ws_url(config_with("not a url"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid server url: not a url");
  EXPECT_EQ(bad.error().causes().size(), 1u);
}

// The secret is masked both as given and in its query-encoded form: "s3 cr/t" also appears as
// "s3+cr%2Ft". Every occurrence is replaced by "***", and an empty secret leaves the text
// unchanged.
TEST(RedactSecretTest, HidesTheSecretInPlainAndEncodedForm) {
  EXPECT_EQ(
      redact_secret("wss://h/api/relay?role=agent&token=s3+cr%2Ft&name=n: refused", "s3 cr/t"),
      "wss://h/api/relay?role=agent&token=***&name=n: refused");
  EXPECT_EQ(redact_secret("a tok b tok", "tok"), "a *** b ***");
  EXPECT_EQ(redact_secret("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace zorvane::relay_link
