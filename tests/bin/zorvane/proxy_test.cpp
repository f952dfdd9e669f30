// The real zv behind a proxy: the recording proxy of tests/fakes/proxy between zv and the
// fake relay, over ws and wss, for the WebSocket, registration, notifications and the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "tests/fakes/codex_app_server/fake_codex.hpp"
#include "tests/fakes/proxy/fake_proxy.hpp"
#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/fakes/relay/test_pki.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "tok-proxy-e2e";
const std::string kPairingKey = "pairing key proxy";
/// base64("user:pa:ss"), the credentials of every proxy URL below once percent-decoded.
const std::string kCredentials = "Basic dXNlcjpwYTpzcw==";

/// A proxy that wants "user" and "pa:ss", speaking TLS itself when `pki` is given.
FakeProxy authenticating_proxy(const TestPki* pki = nullptr) {
  FakeProxyOptions options;
  options.user = "user";
  options.password = "pa:ss";
  if (pki != nullptr) {
    options.tls_cert = pki->cert;
    options.tls_key = pki->key;
  }
  return FakeProxy(options);
}

/// "<scheme>://user:pa%3Ass@<host>:<port>" for `proxy`.
std::string proxy_url(const FakeProxy& proxy, const std::string& host = "127.0.0.1",
                      const std::string& password = "pa%3Ass") {
  const std::string scheme = proxy.url().starts_with("https") ? "https" : "http";
  return scheme + "://user:" + password + "@" + host + ":" + std::to_string(proxy.port());
}

/// zv running as an agent against `server` with the environment `env` on top of ZvHome's.
/// Its Codex program is the fake app-server behind a wrapper that records its environment.
class Agent {
 public:
  Agent(const ZvHome& home, const std::string& server,
        const std::map<std::string, std::string>& env) {
    const auto codex = write_fake_codex(home.dir, "bin/fake-codex", FakeCodexRecords::Environment);
    child_env_ = codex.string() + ".env";
    Command command =
        home.zv({"--server", server, "--no-open", "--codex-bin", codex.string(), "--pairing-key",
                 kPairingKey, "--codex-home", (home.dir.path() / "codex").string()});
    command.env["CODEX_RELAY_TOKEN"] = kToken;
    for (const auto& [name, value] : env) command.env[name] = value;
    std::filesystem::create_directories(home.dir.path() / "codex");
    zv_ = std::make_unique<Spawned>(command);
  }

  Spawned& zv() { return *zv_; }
  /// The environment the Codex program was started with.
  std::string child_environment() const { return read_file(child_env_); }
  bool stderr_has(const std::string& text) {
    return wait_until([&] { return zv_->err().find(text) != std::string::npos; });
  }

 private:
  std::filesystem::path child_env_;
  std::unique_ptr<Spawned> zv_;
};

/// Waits for the agent's WebSocket, makes one request through it and has the fake
/// app-server emit a finished turn, whose push notification the relay then receives.
void exercise_connection(FakeRelay& relay, Agent& agent) {
  const auto connected =
      relay.wait_report([](const json& r) { return r.at("type") == "connected"; }, 20s);
  ASSERT_TRUE(connected) << agent.zv().err();
  relay.command({{"cmd", "key"}, {"key", kPairingKey}});
  const json emit = {
      {"id", 7},
      {"method", "fake/emit"},
      {"params",
       {{"messages", json::array({{{"method", "turn/completed"},
                                   {"params", {{"threadId", "t-1"}, {"turnId", "u-1"}}}}})}}}};
  relay.command({{"cmd", "send"}, {"value", emit}});
  const auto reply = relay.wait_report(
      [](const json& r) {
        return r.at("type") == "frame" && r.contains("opened") &&
               r.at("opened").at("value").value("id", json()) == 7;
      },
      20s);
  ASSERT_TRUE(reply) << agent.zv().err();
  EXPECT_EQ(reply->at("opened").at("value").at("result"), json::object());
  ASSERT_TRUE(wait_until([&] { return !relay.requests_to("/api/notifications/emit").empty(); }))
      << agent.zv().err();
}

/// The (method, target) pairs the proxy received, each checked for the credentials.
std::multiset<std::pair<std::string, std::string>> passed(const FakeProxy& proxy) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& r : proxy.requests()) {
    EXPECT_EQ(r.at("authorization"), kCredentials) << r.dump();
    out.emplace(r.at("method"), r.at("target"));
  }
  return out;
}

TEST(ZvBehindProxy, OverWsTheWebSocketIsTunnelledAndEveryHttpCallForwarded) {
  FakeRelay relay;
  FakeProxy proxy = authenticating_proxy();
  ZvHome home;
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", proxy_url(proxy)},
      {"https_proxy", "http://other.invalid:3128"},
      {"ALL_PROXY", "http://all.invalid:3128"},
      {"NO_PROXY", "example.invalid, .corp.invalid"},
  };
  Agent agent(home, relay.url(), env);
  exercise_connection(relay, agent);

  const std::string relay_host = "127.0.0.1:" + std::to_string(relay.port());
  const auto through = passed(proxy);
  EXPECT_EQ(through.count({"CONNECT", relay_host}), 1u);
  EXPECT_EQ(through.count({"POST", relay.url() + "/api/agent/register"}), 1u);
  EXPECT_EQ(through.count({"POST", relay.url() + "/api/notifications/emit"}), 1u);
  EXPECT_EQ(through.size(), relay.requests().size()) << "every request reached the relay by it";

  agent.zv().kill(SIGTERM);
  const auto outcome = agent.zv().wait(10s);
  for (const std::string& secret : {std::string("pa:ss"), std::string("pa%3Ass"), kCredentials}) {
    EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr(secret)));
  }
  // The provider's children need the proxy as much as the agent does.
  const std::string child = "\n" + agent.child_environment();
  for (const auto& [name, value] : env) {
    EXPECT_THAT(child, HasSubstr("\n" + name + "=" + value + "\n"));
  }
}

TEST(ZvBehindProxy, OverWssThroughAnHttpsProxyTlsRunsEndToEndAndIsVerified) {
  TestPki pki;
  FakeRelayOptions options;
  options.tls_cert = pki.cert;
  options.tls_key = pki.key;
  FakeRelay relay(options);
  FakeProxy proxy = authenticating_proxy(&pki);
  const std::string port = std::to_string(relay.port());
  {
    ZvHome home;
    Agent agent(home, "https://localhost:" + port,
                {{"HTTPS_PROXY", proxy_url(proxy, "localhost")}, {"SSL_CERT_FILE", pki.ca}});
    exercise_connection(relay, agent);
    const auto through = passed(proxy);
    EXPECT_EQ(through.count({"CONNECT", "localhost:" + port}), 3u)
        << "the WebSocket, the registration and the notification";
    EXPECT_EQ(through.size(), relay.requests().size());
  }
  // The relay's certificate names localhost only: through the tunnel as without it, another
  // name is refused.
  const auto requests_before = relay.requests().size();
  ZvHome home;
  Agent agent(home, "https://127.0.0.1:" + port,
              {{"HTTPS_PROXY", proxy_url(proxy, "localhost")}, {"SSL_CERT_FILE", pki.ca}});
  EXPECT_TRUE(agent.stderr_has("relay connect failed: TLS handshake: certificate verify failed"))
      << agent.zv().err();
  EXPECT_THAT(agent.zv().err(), HasSubstr("IP address mismatch"));
  EXPECT_GE(passed(proxy).count({"CONNECT", "127.0.0.1:" + port}), 2u)
      << "the registration and the WebSocket went through the proxy";
  EXPECT_EQ(relay.requests().size(), requests_before) << "nothing passed an unverified connection";
}

TEST(ZvBehindProxy, DeviceLoginGoesThroughTheProxy) {
  FakeRelay relay;
  FakeProxy proxy = authenticating_proxy();
  ZvHome home;
  Command command = home.zv({"login", "--server", relay.url(), "--no-open"});
  command.env["http_proxy"] = proxy_url(proxy);
  run_until(command, [&](Spawned&) { return std::filesystem::exists(home.config()); });
  const auto through = passed(proxy);
  EXPECT_EQ(through.count({"POST", relay.url() + "/api/device/start"}), 1u);
  EXPECT_EQ(through.count({"GET", relay.url() + "/api/device/poll?device_code=device-code-1"}), 1u);
  EXPECT_EQ(through.count({"POST", relay.url() + "/api/agent/register"}), 1u);
  const json saved = json::parse(read_file(home.config()));
  EXPECT_EQ(saved.at("token"), "token-from-login");
}

TEST(ZvBehindProxy, ProxyFailuresAreReportedAndNeverBecomeDirectConnections) {
  FakeRelay relay;
  FakeProxy proxy = authenticating_proxy();
  int down = 0;
  {
    FakeProxy gone;  // a port that was free a moment ago and has no listener now
    down = gone.port();
  }
  const std::string shown = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string down_shown = "http://127.0.0.1:" + std::to_string(down);
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"wrong password",
       {{"HTTP_PROXY", proxy_url(proxy, "127.0.0.1", "wrong")}},
       "relay connect failed: proxy authentication failed: " + shown +
           ": 407 Proxy Authentication Required\n"},
      {"proxy down",
       {{"HTTP_PROXY", "http://user:pa%3Ass@127.0.0.1:" + std::to_string(down)}},
       "relay connect failed: proxy connect failed: " + down_shown +
           ": connect: Connection refused\n"},
      {"unusable proxy setting",
       {{"http_proxy", "socks5://user:pa%3Ass@127.0.0.1:1080"}},
       "relay connect failed: invalid proxy setting http_proxy: unsupported scheme \"socks5\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZvHome home;
    Agent agent(home, relay.url(), c.env);
    EXPECT_TRUE(agent.stderr_has(c.expected)) << agent.zv().err();
    EXPECT_THAT(agent.zv().err(), HasSubstr("エージェント登録に失敗しました: POST " + relay.url() +
                                            "/api/agent/register failed: "));
    EXPECT_THAT(agent.zv().err(), Not(HasSubstr("pa%3Ass")));
    EXPECT_THAT(agent.zv().err(), Not(HasSubstr("wrong")));
  }
  EXPECT_TRUE(relay.requests().empty()) << relay.requests().dump();

  // NO_PROXY names the relay: the agent connects directly even with the proxy down.
  ZvHome home;
  Agent agent(home, relay.url(), {{"HTTP_PROXY", down_shown}, {"no_proxy", "localhost,127.0.0.1"}});
  exercise_connection(relay, agent);
  EXPECT_THAT(agent.zv().err(), Not(HasSubstr("proxy")));
}

}  // namespace
}  // namespace zorvane::test
