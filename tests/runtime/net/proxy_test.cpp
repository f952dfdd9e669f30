#include "runtime/net/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/net/client.hpp"
#include "tests/fakes/proxy/fake_proxy.hpp"
#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/fakes/relay/test_pki.hpp"
#include "tests/support/async.hpp"
#include "tests/support/scoped.hpp"

namespace zorvane::runtime::net {
namespace {
namespace asio = boost::asio;
namespace zt = zorvane::test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

/// The settings an environment holding exactly `vars` gives.
ProxySettings settings_of(const std::map<std::string, std::string>& vars) {
  return ProxySettings::read([&](const char* name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  });
}

Endpoint endpoint_of(const std::string& url) {
  const bool websocket = url.starts_with("ws");
  auto endpoint = parse_endpoint(url, websocket ? kWebSocketRules : kHttpRules);
  EXPECT_TRUE(endpoint) << url;
  return endpoint ? *endpoint : Endpoint{};
}

TEST(ChooseProxy, TakesTheVariableOfTheTargetsKindWithLowerCaseWinning) {
  const struct {
    std::map<std::string, std::string> vars;
    std::string target;
    std::string shown;  // empty: a direct connection
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://h/x", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "wss://h/api/relay", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://h/x", ""},
      {{{"HTTP_PROXY", "http://p:3128"}}, "ws://h/api/relay", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "wss://h/api/relay", ""},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
       "https://h",
       "http://lower:1"},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
       "http://h",
       "http://lower:1"},
      {{{"https_proxy", "  "}, {"HTTPS_PROXY", "http://upper:2"}}, "https://h", "http://upper:2"},
      {{{"ALL_PROXY", "http://all:3"}}, "https://h", "http://all:3"},
      {{{"ALL_PROXY", "http://all:3"}}, "ws://h", "http://all:3"},
      {{{"all_proxy", "http://lower:1"}, {"ALL_PROXY", "http://upper:2"}},
       "http://h",
       "http://lower:1"},
      {{{"ALL_PROXY", "http://all:3"}, {"HTTPS_PROXY", "http://own:4"}},
       "https://h",
       "http://own:4"},
      // The URL's forms: no scheme is http, default ports, https, upper-case scheme, IPv6.
      {{{"HTTPS_PROXY", " proxy.corp:8080 "}}, "https://h", "http://proxy.corp:8080"},
      {{{"HTTPS_PROXY", "http://proxy.corp"}}, "https://h", "http://proxy.corp"},
      {{{"HTTPS_PROXY", "HTTPS://proxy.corp/ignored?x"}}, "https://h", "https://proxy.corp"},
      {{{"HTTPS_PROXY", "http://[::1]:3128"}}, "https://h", "http://[::1]:3128"},
      // NO_PROXY exempts the target, even from an unusable proxy setting.
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "h"}}, "https://h", ""},
      {{{"HTTPS_PROXY", "socks5://p"}, {"no_proxy", "h"}, {"NO_PROXY", "other"}}, "https://h", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "other"}, {"NO_PROXY", "h"}},
       "https://h",
       "http://p:3128"},
      {{}, "https://h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " with " + json(c.vars).dump());
    auto proxy = choose_proxy(endpoint_of(c.target), settings_of(c.vars));
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(*proxy ? (*proxy)->shown : "", c.shown);
  }
}

TEST(ChooseProxy, ReadsTheProxyItselfAndItsDecodedCredentials) {
  const struct {
    std::string url;
    Endpoint endpoint;
    std::optional<std::string> authorization;
  } cases[] = {
      {"http://p.example:3128", {false, "p.example", "3128", "p.example:3128", "/"}, std::nullopt},
      {"p.example", {false, "p.example", "1080", "p.example", "/"}, std::nullopt},
      {"https://p.example", {true, "p.example", "443", "p.example", "/"}, std::nullopt},
      {"http://[::1]:8", {false, "::1", "8", "[::1]:8", "/"}, std::nullopt},
      // base64("user:pa:ss"): user and password percent-decoded.
      {"http://user:pa%3Ass@p:3128", {false, "p", "3128", "p:3128", "/"}, "Basic dXNlcjpwYTpzcw=="},
      // base64("a b:"): a user without a password.
      {"http://a%20b@p:3128", {false, "p", "3128", "p:3128", "/"}, "Basic YSBiOg=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto proxy = choose_proxy(endpoint_of("https://h"), settings_of({{"HTTPS_PROXY", c.url}}));
    ASSERT_TRUE(proxy && *proxy) << (proxy ? "none" : proxy.error().message());
    EXPECT_EQ((*proxy)->endpoint, c.endpoint);
    EXPECT_EQ((*proxy)->authorization, c.authorization);
    EXPECT_THAT((*proxy)->shown, Not(HasSubstr("@")));
  }
}

TEST(ChooseProxy, UnusableSettingIsAnErrorThatNamesTheVariableButNotItsValue) {
  const struct {
    std::string name;
    std::string value;
    std::string message;
  } cases[] = {
      {"HTTPS_PROXY", "socks5://u:secret@p:1080",
       "invalid proxy setting HTTPS_PROXY: unsupported scheme \"socks5\""},
      {"https_proxy", "http://u:secret@",
       "invalid proxy setting https_proxy: invalid URL: no host"},
      {"ALL_PROXY", "http://u:secret@[p", "invalid proxy setting ALL_PROXY: invalid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto proxy = choose_proxy(endpoint_of("https://h"), settings_of({{c.name, c.value}}));
    ASSERT_FALSE(proxy);
    EXPECT_THAT(proxy.error().message(), ::testing::StartsWith(c.message));
    EXPECT_THAT(proxy.error().message(), Not(HasSubstr("secret")));
  }
}

TEST(BypassesProxy, ReadsNoProxyAsCurlDoes) {
  const struct {
    std::string no_proxy;
    std::string host;
    std::string port;
    bool bypassed;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {"other, *", "anything.example", "443", true},
      {"", "localhost", "80", false},
      {"example.com", "localhost", "80", false},
      {"localhost", "localhost", "80", true},
      {"localhost", "127.0.0.1", "80", false},
      {"127.0.0.1", "127.0.0.1", "8787", true},
      {"::1", "::1", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "www.example.com", "443", true},
      {"example.com", "nonexample.com", "443", false},
      {"example.com", "example.com.evil", "443", false},
      {"www.example.com", "example.com", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.b.example.com", "443", true},
      {"EXAMPLE.com", "www.Example.COM", "443", true},
      {"example.com.", "example.com", "443", true},
      {"example.com", "example.com.", "443", true},
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"a.test,b.test\tc.test  d.test", "c.test", "80", true},
      {" , ,a.test", "a.test", "80", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"10.0.0.1", "10.0.0.2", "80", false},
      {"192.168.1.7/32", "192.168.1.7", "80", true},
      {"10.0.0.0/8", "fd00::1", "80", false},
      {"fd00::/8", "fd12::1", "80", true},
      {"[::1]:8080", "::1", "8080", true},
      {"[::1]:8080", "::1", "80", false},
      {"127.0.0.1", "localhost", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host, c.port), c.bypassed)
        << "NO_PROXY \"" << c.no_proxy << "\", " << c.host << " port " << c.port;
  }
}

/// A clean slate of proxy variables for the length of a test, whatever the developer's
/// environment holds.
class WithoutProxyVariables : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<zt::ScopedEnv>> cleared_ = [] {
    std::vector<std::unique_ptr<zt::ScopedEnv>> out;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      out.push_back(std::make_unique<zt::ScopedEnv>(name, std::nullopt));
    }
    return out;
  }();
};

Result<Response> send(Request request) {
  Client client;
  return zt::run_async([&] { return client.send(request); });
}

/// Reads a streamed reply whole.
Result<std::string> stream(Request request) {
  Client client;
  return zt::run_async([&]() -> asio::awaitable<Result<std::string>> {
    auto body = co_await client.open_stream(request);
    if (!body) co_return std::move(body).error();
    co_return co_await body->read_rest();
  });
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

using HttpClientThroughProxy = WithoutProxyVariables;

TEST_F(HttpClientThroughProxy, PlainHttpIsForwardedAndHttpsTunnelledWithTheCredentials) {
  zt::TestPki pki;
  zt::FakeRelayOptions tls_relay;
  tls_relay.tls_cert = pki.cert;
  tls_relay.tls_key = pki.key;
  zt::FakeRelay plain_relay, secure_relay(tls_relay);
  zt::FakeProxyOptions authenticated;
  authenticated.user = "user";
  authenticated.password = "pa:ss";
  zt::FakeProxyOptions tls_proxy = authenticated;
  tls_proxy.tls_cert = pki.cert;
  tls_proxy.tls_key = pki.key;
  zt::FakeProxy plain_proxy(authenticated), secure_proxy(tls_proxy);
  zt::ScopedEnv trust("SSL_CERT_FILE", pki.ca.string());

  const std::string plain_target = "http://127.0.0.1:" + std::to_string(plain_relay.port());
  const std::string secure_target = "https://localhost:" + std::to_string(secure_relay.port());
  const struct {
    std::string name;
    zt::FakeProxy& proxy;
    std::string proxy_url;
    std::string target;
    zt::FakeRelay& relay;
    std::string method;
    std::string recorded_target;
  } cases[] = {
      {"http target, http proxy", plain_proxy,
       "http://user:pa%3Ass@127.0.0.1:" + std::to_string(plain_proxy.port()), plain_target,
       plain_relay, "GET", plain_target + "/events?n=1"},
      {"https target, http proxy", plain_proxy,
       "http://user:pa%3Ass@127.0.0.1:" + std::to_string(plain_proxy.port()), secure_target,
       secure_relay, "CONNECT", "localhost:" + std::to_string(secure_relay.port())},
      {"http target, https proxy", secure_proxy,
       "https://user:pa%3Ass@localhost:" + std::to_string(secure_proxy.port()), plain_target,
       plain_relay, "GET", plain_target + "/events?n=1"},
      {"https target, https proxy", secure_proxy,
       "https://user:pa%3Ass@localhost:" + std::to_string(secure_proxy.port()), secure_target,
       secure_relay, "CONNECT", "localhost:" + std::to_string(secure_relay.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ScopedEnv http("http_proxy", c.proxy_url), https("HTTPS_PROXY", c.proxy_url);
    const auto before = c.proxy.requests().size();
    auto body = stream(get(c.target + "/events?n=1"));
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "not found") << "the relay's own answer";
    const auto seen = c.proxy.requests();
    ASSERT_EQ(seen.size(), before + 1) << seen.dump();
    EXPECT_EQ(seen.back().at("method"), c.method);
    EXPECT_EQ(seen.back().at("target"), c.recorded_target);
    EXPECT_EQ(seen.back().at("authorization"), "Basic dXNlcjpwYTpzcw==");
    const auto arrived = c.relay.requests_to("/events");
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back().at("rawQuery"), "?n=1");
    EXPECT_FALSE(arrived.back().at("headers").contains("proxy-authorization"));
  }

  // NO_PROXY, or a request that is not to follow the proxy variables, goes directly.
  zt::ScopedEnv http("HTTP_PROXY", plain_proxy.url()), https("HTTPS_PROXY", plain_proxy.url());
  const auto before = plain_proxy.requests().size();
  for (const bool listed : {true, false}) {
    zt::ScopedEnv no_proxy(
        "NO_PROXY", listed ? std::optional<std::string>("localhost, 127.0.0.1") : std::nullopt);
    for (const auto& target : {plain_target, secure_target}) {
      Request request = get(target + "/direct");
      request.via_proxy = listed;
      auto reply = send(request);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status.code, 404u);
    }
  }
  EXPECT_EQ(plain_proxy.requests().size(), before);
}

TEST_F(HttpClientThroughProxy, FailuresSayWhatTheProxyDidAndNeverShowItsCredentials) {
  zt::FakeRelay relay;
  zt::FakeProxyOptions authenticated;
  authenticated.user = "user";
  authenticated.password = "right";
  zt::FakeProxy proxy(authenticated);
  // Accepts connections (the kernel completes them) and never answers.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  const std::string proxy_port = std::to_string(proxy.port());
  const std::string target = "127.0.0.1:" + std::to_string(relay.port());
  const std::string good = "http://user:right@127.0.0.1:" + proxy_port;
  const std::string wrong = "http://user:wr%3Ang@127.0.0.1:" + proxy_port;
  const struct {
    std::string name;
    std::string proxy_url;
    std::string url;
    std::string message;
  } cases[] = {
      {"wrong password, forwarded", wrong, "http://" + target + "/x",
       "GET http://" + target + "/x failed: proxy authentication failed: http://127.0.0.1:" +
           proxy_port + ": 407 Proxy Authentication Required"},
      {"wrong password, tunnelled", wrong, "https://" + target + "/x",
       "GET https://" + target + "/x failed: proxy authentication failed: http://127.0.0.1:" +
           proxy_port + ": 407 Proxy Authentication Required"},
      {"proxy down, forwarded", "http://user:right@127.0.0.1:1", "http://" + target + "/x",
       "GET http://" + target +
           "/x failed: proxy connect failed: http://127.0.0.1:1: connect: Connection refused"},
      {"proxy down, tunnelled", "http://user:right@127.0.0.1:1", "https://" + target + "/x",
       "GET https://" + target +
           "/x failed: proxy connect failed: http://127.0.0.1:1: connect: Connection refused"},
      {"target unreachable through the tunnel", good, "https://127.0.0.1:1/x",
       "GET https://127.0.0.1:1/x failed: proxy connect failed: http://127.0.0.1:" + proxy_port +
           ": 502 Bad Gateway"},
      {"proxy silent", "http://user:right@127.0.0.1:" + silent_port, "https://" + target + "/x",
       "GET https://" + target + "/x failed: proxy connect failed: http://127.0.0.1:" +
           silent_port + ": receive: timed out"},
      {"unusable setting", "socks5://user:right@127.0.0.1:1", "https://" + target + "/x",
       "GET https://" + target + "/x failed: invalid proxy setting HTTPS_PROXY: unsupported " +
           "scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::ScopedEnv http("HTTP_PROXY", c.proxy_url), https("HTTPS_PROXY", c.proxy_url);
    Request request = get(c.url);
    request.connect_timeout = std::chrono::milliseconds(500);
    auto reply = send(request);
    ASSERT_FALSE(reply) << reply->status.describe();
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("right")));
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("wr:ng")));
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("wr%3Ang")));
  }
  EXPECT_TRUE(relay.requests().empty()) << "nothing went around the proxy";
}

}  // namespace
}  // namespace zorvane::runtime::net
