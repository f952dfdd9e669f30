#include "runtime/net/endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorvane::runtime::net {
namespace {

TEST(ParseEndpoint, TakesWhatAConnectionNeedsFromTheUrl) {
  const struct {
    std::string url;
    EndpointRules rules;
    Endpoint expected;
  } cases[] = {
      {"http://h", kHttpRules, {false, "h", "80", "h", "/"}},
      {"https://h.example:8443/a/b?x=1&y=%20#frag",
       kHttpRules,
       {true, "h.example", "8443", "h.example:8443", "/a/b?x=1&y=%20"}},
      {"HTTPS://h/?", kHttpRules, {true, "h", "443", "h", "/?"}},
      {"http://h?q", kHttpRules, {false, "h", "80", "h", "/?q"}},
      {"http://[::1]:8080/p", kHttpRules, {false, "::1", "8080", "[::1]:8080", "/p"}},
      {"https://127.0.0.1/", kHttpRules, {true, "127.0.0.1", "443", "127.0.0.1", "/"}},
      {"ws://h:8787/api/relay?role=agent&token=t%2B",
       kWebSocketRules,
       {false, "h", "8787", "h:8787", "/api/relay?role=agent&token=t%2B"}},
      {"wss://user:pw@h:443/api/relay", kWebSocketRules, {true, "h", "443", "h:443", "/api/relay"}},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url, c.rules);
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().message();
    EXPECT_EQ(*endpoint, c.expected) << c.url;
  }
}

TEST(ParseEndpoint, RefusesWhatItCannotConnectTo) {
  const struct {
    std::string url;
    EndpointRules rules;
    std::string message;
  } cases[] = {
      {"ftp://h/x", kHttpRules, "unsupported URL scheme \"ftp\""},
      {"ws://h/x", kHttpRules, "unsupported URL scheme \"ws\""},
      {"https://h/x", kWebSocketRules, "unsupported URL scheme \"https\""},
      {"http://user:pw@h/x", kHttpRules, "credentials in the URL are not accepted"},
      {"http:///x", kHttpRules, "invalid URL: no host"},
      {"ws:///x", kWebSocketRules, "invalid URL: no host"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url, c.rules);
    ASSERT_FALSE(endpoint) << c.url;
    EXPECT_EQ(endpoint.error().message(), c.message) << c.url;
  }
  auto unparsable = parse_endpoint("not a url", kWebSocketRules);
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(), ::testing::StartsWith("invalid URL: "));
}

}  // namespace
}  // namespace zorvane::runtime::net
