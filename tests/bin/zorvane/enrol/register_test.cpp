/*
 * Tests a normal zv start, where no login subcommand is given, against the fake relay. With a
 * token, zv saves its configuration and registers the agent on every start, then keeps running, so
 * the tests stop it once the expected registration or error line appears. Without a token it
 * enters the device login, and a failure there ends the run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {
using nlohmann::json;
using ::testing::HasSubstr;

// A registration failure during a normal start is printed after this prefix on stderr, and is not
// fatal.
constexpr std::string_view kFailurePrefix = "エージェント登録に失敗しました: ";

TEST(NormalStart, RegistersWithTheConfiguredTokenOnEveryStart) {
  FakeRelay relay;
  ZvHome home;
  // The server keeps its trailing "/" and the name keeps its surrounding spaces in the
  // registration body. The pairing key holds characters that need escaping in URLs.
  const auto command = home.zv({"--server", relay.url() + "/", "--token", "tok-1", "--name",
                                " my box ", "--agent-id", "agent-x", "--pairing-key",
                                "k+/=", "--machine-id", "m-1", "--no-open"});
  // The same command is started twice. Each run is stopped once the relay has seen that many
  // registrations, so a second start registers again.
  for (int start = 1; start <= 2; ++start) {
    // A normal start goes on to the relay connection, which does not end by itself.
    run_until(command, [&](Spawned&) {
      return relay.requests_to("/api/agent/register").size() == static_cast<std::size_t>(start);
    });
  }
  const auto registered = relay.requests_to("/api/agent/register");
  ASSERT_EQ(registered.size(), 2u);
  for (const auto& r : registered) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["json"], json({{"agentId", "agent-x"},
                               {"machineId", "m-1"},
                               {"name", " my box "},
                               {"pairingKey", "k+/="},
                               {"server", relay.url() + "/"}}));
  }
  // With a token given, no device start request is made.
  EXPECT_TRUE(relay.requests_to("/api/device/start").empty()) << "a token needs no login";
}

TEST(NormalStart, RegistrationFailureIsReportedAndTheStartGoesOn) {
  const struct {
    std::string name;
    bool reachable;
    std::string message;  // what follows the prefix
  } cases[] = {
      {"refused", true, "agent register failed: 401 Unauthorized who are you"},
      {"unreachable", false,
       "POST http://127.0.0.1:1/api/agent/register failed: connect: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelayOptions options;
    // Both cases script a 401 for registration. In the unreachable case zv is pointed at an
    // address where the connection is refused, so the relay is never reached.
    options.script = {{"/api/agent/register", {{{"status", 401}, {"text", "who are you"}}}}};
    FakeRelay relay(options);
    ZvHome home;
    const std::string server = c.reachable ? relay.url() : "http://127.0.0.1:1";
    // Stops zv at its first full stderr line. That line must be the failure report, with zv still
    // running.
    const auto out =
        run_until(home.zv({"--server", server, "--token", "secret-tok", "--no-open"}),
                  [](Spawned& zv) { return zv.err().find('\n') != std::string::npos; });
    EXPECT_THAT(out.err, ::testing::StartsWith(std::string(kFailurePrefix) + c.message + "\n"));
    // The token must not appear in the error output.
    EXPECT_THAT(out.err, ::testing::Not(HasSubstr("secret-tok")));
    // The configuration is written before registration, so it exists even though registration
    // failed.
    EXPECT_TRUE(std::filesystem::exists(home.config())) << "the start saved before registering";
  }
}

TEST(NormalStart, WithoutATokenEntersTheLogin) {
  FakeRelayOptions options;
  options.script = {{"/api/device/start", {{{"status", 429}, {"text", "slow down"}}}}};
  FakeRelay relay(options);
  ZvHome home;
  // Without a token, a normal start runs the device login. A 429 on the start request ends it with
  // exit 1, unlike a 429 on a poll, which is waited out.
  const auto out = run(home.zv({"-cc", "--server", relay.url(), "--no-open"}));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: device start failed: 429 Too Many Requests slow down\n");
  EXPECT_EQ(relay.requests_to("/api/device/start").size(), 1u);
}

}  // namespace
}  // namespace zorvane::test
