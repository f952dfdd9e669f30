/*
 * Tests the zv login flow end to end against a scripted fake relay. Each test starts zv in a fresh
 * home directory and reads back three things: the requests the relay recorded, the process's
 * stdout and stderr, and the configuration file. Successful logins go on to run the agent, so
 * those tests stop zv once the configuration file exists. Failing logins run to exit. The checks
 * cover the device start request, polling with its waits, registration, the saved file's contents
 * and mode, browser opening, and TLS trust.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/fakes/relay/test_pki.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a relay whose listed paths answer from the script in order. Paths not in the script give
// the relay's default replies, which the unscripted tests below show carry a login through to
// success.
FakeRelay relay_with(json script) {
  FakeRelayOptions options;
  options.script = std::move(script);
  return FakeRelay(options);
}

/// Runs zv until the configuration file has been written (the login saved it), then stops
/// it: after saving, the login goes on to run the agent, which does not end by itself.
Outcome run_until_saved(const ZvHome& home, const Command& command) {
  return run_until(command, [&](Spawned&) { return std::filesystem::exists(home.config()); });
}

// Same as above for a plain zv argument list run in this home.
Outcome run_until_saved(const ZvHome& home, std::vector<std::string> args) {
  return run_until_saved(home, home.zv(std::move(args)));
}

// The prompt's first line depends on whether a browser is opened. The URL is the server with any
// trailing slashes dropped, plus /device. The fixed user code and 600 s expiry are what the start
// reply is expected to carry.
std::string expected_prompt(const std::string& url, bool open_browser) {
  return std::string(open_browser ? "認証用URLを開きます:\n"
                                  : "認証用URLを開いてコードを入力してください:\n") +
         "  " + url + "/device\nコード: USER-CODE\nこのコードの有効期限は600秒です。\n";
}

// Three polls happen in order: pending with interval 3, then "Approved", then "approved" with the
// token. Only the third token may be saved and sent.
TEST(Login, ApprovalAfterOutstandingPollsStoresTheTokenAndRegisters) {
  // A poll interval of 3 holds for one wait only; the start reply's interval 0 means 1 s;
  // "Approved" in another letter case is still outstanding.
  FakeRelay relay = relay_with({{"/api/device/poll",
                                 {{{"json", {{"status", "pending"}, {"interval", 3}}}},
                                  {{"json", {{"status", "Approved"}, {"token", "not-this-one"}}}},
                                  {{"json", {{"status", "approved"}, {"token", "tok-xyz"}}}}}}});
  ZvHome home;
  // The server is given with a trailing "//". The prompt must still show relay.url() + "/device",
  // while the registration body keeps the "//".
  const auto out = run_until_saved(home, {"login", "--server", relay.url() + "//", "--no-open"});
  EXPECT_THAT(out.out, StartsWith(expected_prompt(relay.url(), false)));

  // The start request is an unauthenticated POST whose JSON body has exactly one member, a string
  // name.
  const auto start = relay.requests_to("/api/device/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["method"], "POST");
  EXPECT_FALSE(start[0]["headers"].contains("authorization"));
  ASSERT_TRUE(start[0].contains("json"));
  EXPECT_EQ(start[0]["json"].size(), 1u);
  EXPECT_TRUE(start[0]["json"]["name"].is_string());

  // All three polls are unauthenticated GETs that carry the device code from the start reply in
  // the query string.
  const auto polls = relay.requests_to("/api/device/poll");
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll["method"], "GET");
    EXPECT_EQ(poll["rawQuery"], "?device_code=device-code-1");
    EXPECT_FALSE(poll["headers"].contains("authorization"));
  }
  // The relay stamps each request with "at" in milliseconds, so poll gaps show how long the login
  // waited. For example, 3000 ms or more after the pending reply with interval 3.
  const double first_wait = polls[1]["at"].get<double>() - polls[0]["at"].get<double>();
  const double second_wait = polls[2]["at"].get<double>() - polls[1]["at"].get<double>();
  EXPECT_GE(first_wait, 3000.0) << "the poll reply's interval";
  EXPECT_GE(second_wait, 1000.0) << "an interval of 0 waits 1 s";
  EXPECT_LT(second_wait, 2500.0) << "the start reply's interval again, not the last poll's";

  // Registration happens once, with the approved token as a bearer header.
  const auto registered = relay.requests_to("/api/agent/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["headers"]["authorization"], "Bearer tok-xyz");
  const json body = registered[0]["json"];
  EXPECT_EQ(body["server"], relay.url() + "//") << "the server exactly as configured";

  // The saved configuration holds the token and must be readable by its owner only (mode 0600).
  struct stat st {};
  ASSERT_EQ(::stat(home.config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json saved = json::parse(read_file(home.config()));
  EXPECT_EQ(saved["token"], "tok-xyz");
  // The registration body must be the saved fields renamed to camelCase, so what is registered is
  // exactly what was saved.
  const json expected_body = {{"agentId", saved["agent_id"]},
                              {"machineId", saved["machine_id"]},
                              {"name", saved["name"]},
                              {"pairingKey", saved["pairing_key"]},
                              {"server", saved["server"]}};
  EXPECT_EQ(body, expected_body);
  // nlohmann::json keeps object keys sorted and dump() without indent is compact, so the raw body
  // must match byte for byte.
  EXPECT_EQ(registered[0]["body"], expected_body.dump()) << "compact, keys in ascending order";
  // The generated agent id and pairing key must not be empty.
  EXPECT_FALSE(saved["agent_id"].get<std::string>().empty());
  EXPECT_FALSE(saved["pairing_key"].get<std::string>().empty());
}

TEST(Login, TooManyAttemptsIsWaitedOutAndPolledAgain) {
  // The relay refuses a poll with 429 (another program at this address guessed codes): the
  // login waits for the Retry-After seconds and goes on polling.
  FakeRelay relay =
      relay_with({{"/api/device/poll",
                   {{{"status", 429},
                     {"json", {{"error", "too many attempts"}}},
                     {"headers", {{"retry-after", "2"}}}},
                    {{"json", {{"status", "approved"}, {"token", "tok-after-429"}}}}}}});
  ZvHome home;
  run_until_saved(home, {"login", "--server", relay.url(), "--no-open"});
  const auto polls = relay.requests_to("/api/device/poll");
  ASSERT_EQ(polls.size(), 2u);
  // The second poll comes at least 2000 ms after the first, matching the Retry-After of "2". The
  // login still completes with the later token.
  EXPECT_GE(polls[1]["at"].get<double>() - polls[0]["at"].get<double>(), 2000.0);
  EXPECT_EQ(json::parse(read_file(home.config()))["token"], "tok-after-429");
}

// Intervals too large for a 64-bit signed or unsigned count must become a long wait, not wrap to
// zero or a small value that would make zv poll again at once.
TEST(Login, HugePollIntervalsAreWaitedOutNotPolledInALoop) {
  // Replies are given as raw text so the huge numbers reach zv exactly as written, not as values
  // parsed by the test.
  const auto json_text = [](const std::string& text) {
    return json{{"text", text}, {"headers", {{"content-type", "application/json"}}}};
  };
  const auto pending = [&](const std::string& interval) {
    return json_text(R"({"status":"pending","interval":)" + interval + "}");
  };
  // 10^10 s, 2^63-1 s and 2^64-1 s, from a poll reply or from the start reply.
  const json scripts[] = {
      {{"/api/device/poll", {pending("10000000000")}}},
      {{"/api/device/poll", {pending("9223372036854775807")}}},
      {{"/api/device/poll", {pending("18446744073709551615")}}},
      {{"/api/device/start",
        {json_text(R"({"deviceCode":"d","userCode":"U","verificationUrl":"http://v",)"
                   R"("expiresIn":600,"interval":18446744073709551615})")}},
       {"/api/device/poll", {json_text(R"({"status":"pending"})")}}},
  };
  // All four logins run at once so a single 3 s sleep checks them all. The vectors are destroyed
  // in reverse order of declaration, so the logins go before the homes and relays they use.
  std::vector<std::unique_ptr<FakeRelay>> relays;
  std::vector<std::unique_ptr<ZvHome>> homes;
  std::vector<std::unique_ptr<Spawned>> logins;
  for (const auto& script : scripts) {
    FakeRelayOptions options;
    options.script = script;
    relays.push_back(std::make_unique<FakeRelay>(options));
    homes.push_back(std::make_unique<ZvHome>());
    logins.push_back(std::make_unique<Spawned>(
        homes.back()->zv({"login", "--server", relays.back()->url(), "--no-open"})));
  }
  // Three seconds is longer than the 1 s minimum wait, so a login that wrapped its interval would
  // already have polled again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (std::size_t i = 0; i < logins.size(); ++i) {
    SCOPED_TRACE(scripts[i].dump());
    // Each login must still be running, with exactly one poll made. Stderr is printed to explain
    // an early exit.
    EXPECT_FALSE(logins[i]->has_ended()) << logins[i]->err();
    EXPECT_EQ(relays[i]->requests_to("/api/device/poll").size(), 1u);
  }
}

// Each case scripts one failing reply and leaves the other endpoints at their defaults.
TEST(Login, EveryEndingFailsWithItsMessageAndSavesNothing) {
  const json missing_user_code = {
      {"deviceCode", "d"}, {"verificationUrl", "http://v"}, {"expiresIn", 1}, {"interval", 0}};
  const struct {
    std::string name;
    json script;
    std::string message;
  } cases[] = {
      {"start refused",
       {{"/api/device/start", {{{"status", 401}, {"text", "bad client"}}}}},
       "device start failed: 401 Unauthorized bad client"},
      {"start without body",
       {{"/api/device/start", {{{"status", 503}}}}},
       "device start failed: 503 Service Unavailable "},
      {"start reply incomplete",
       {{"/api/device/start", {{{"json", missing_user_code}}}}},
       "error decoding response body: missing member \"userCode\""},
      {"poll refused",
       {{"/api/device/poll", {{{"status", 500}, {"text", "boom"}}}}},
       "device poll failed: 500 Internal Server Error boom"},
      {"poll not JSON",
       {{"/api/device/poll", {{{"text", "<html>"}}}}},
       "error decoding response body: "},
      {"expired",
       {{"/api/device/poll", {{{"json", {{"status", "expired"}}}}}}},
       "device code expired"},
      {"not found",
       {{"/api/device/poll", {{{"json", {{"status", "not_found"}}}}}}},
       "device code not found"},
      {"consumed",
       {{"/api/device/poll", {{{"json", {{"status", "consumed"}}}}}}},
       "device code already used"},
      {"approved without token",
       {{"/api/device/poll", {{{"json", {{"status", "approved"}}}}}}},
       "device approved but token missing"},
      {"registration refused",
       {{"/api/agent/register", {{{"status", 403}, {"text", "forbidden"}}}}},
       "agent register failed: 403 Forbidden forbidden"},
  };
  // Each case gets its own relay and home, so nothing carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay = relay_with(c.script);
    ZvHome home;
    const auto out = run(home.zv({"login", "--server", relay.url(), "--no-open"}));
    EXPECT_EQ(out.exit_code, 1);
    // Errors go to stderr as "Error: " plus the message, and end with a newline.
    EXPECT_THAT(out.err, StartsWith("Error: " + c.message));
    EXPECT_THAT(out.err, ::testing::EndsWith("\n"));
    // Nothing may be written before registration succeeds, including after a failure during
    // polling.
    EXPECT_FALSE(std::filesystem::exists(home.config())) << "nothing saved before registration";
  }
}

// A configuration file already exists. A failed registration must leave its bytes unchanged, not
// truncated or replaced.
TEST(Login, RegistrationFailureLeavesTheConfigurationFileUnchanged) {
  FakeRelay relay = relay_with({{"/api/agent/register", {{{"status", 500}, {"text", "down"}}}}});
  ZvHome home;
  const std::string before = "{\"token\": \"old\"}";
  home.dir.write("home/.zorvane/config.json", before);
  const auto out = run(home.zv({"login", "--server", relay.url(), "--no-open"}));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: agent register failed: 500 Internal Server Error down\n");
  EXPECT_EQ(read_file(home.config()), before);
  // The failed registration is tried once, not retried.
  EXPECT_EQ(relay.requests_to("/api/agent/register").size(), 1u);
}

TEST(Login, NeedsAServerAndReportsTransportFailures) {
  ZvHome home;
  // A server of only spaces counts as missing. The message names the flag and the environment
  // variable.
  const auto blank = run(home.zv({"login", "--server", "  "}));
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "Error: missing --server (or CODEX_RELAY_SERVER)\n");

  // The test expects the connection to this address to be refused. The error names the method and
  // the full URL of the start request.
  const auto refused = run(home.zv({"login", "--server", "http://127.0.0.1:1", "--no-open"}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(
      refused.err,
      "Error: POST http://127.0.0.1:1/api/device/start failed: connect: Connection refused\n");
  EXPECT_FALSE(std::filesystem::exists(home.config()));
}

// The relay serves TLS with a certificate from a test CA that the system store does not hold.
TEST(Login, OverHttpsTrustsOnlyTheSystemStoreOrSslCertFile) {
  TestPki pki;
  FakeRelayOptions options;
  options.tls_cert = pki.cert;
  options.tls_key = pki.key;
  FakeRelay relay(options);
  const std::string server = "https://localhost:" + std::to_string(relay.port());

  ZvHome untrusted;
  // Without SSL_CERT_FILE the handshake fails verification before any request is sent, so the
  // relay records none.
  const auto refused = run(untrusted.zv({"login", "--server", server, "--no-open"}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err,
              StartsWith("Error: POST " + server +
                         "/api/device/start failed: TLS handshake: certificate verify failed"));
  EXPECT_TRUE(relay.requests().empty()) << "no request passed an unverified connection";

  ZvHome trusted;
  Command command = trusted.zv({"login", "--server", server, "--no-open"});
  // With the test CA named in SSL_CERT_FILE, the same server is trusted and the login goes
  // through.
  command.env["SSL_CERT_FILE"] = pki.ca.string();
  run_until_saved(trusted, command);
  const auto registered = relay.requests_to("/api/agent/register");
  ASSERT_EQ(registered.size(), 1u);
  // The token here is the one the unscripted relay hands out on approval.
  EXPECT_EQ(registered[0]["headers"]["authorization"], "Bearer token-from-login");
}

TEST(Login, OpensTheVerificationUrlWithTheBrowser) {
  FakeRelay relay;
  ZvHome home;
  // The fake opener writes each call it receives to a record file, so the test can see what zv
  // tried to open.
  home.install_fake_opener();
  const auto out = run_until_saved(home, {"login", "--server", relay.url()});
  EXPECT_THAT(out.out, StartsWith(expected_prompt(relay.url(), true)));
  // The opener may write its record after zv has saved, so the test waits for the record to
  // appear.
  ASSERT_TRUE(wait_until([&] { return !read_lines(home.opener_record()).empty(); }));
  // The first recorded line must carry the verification URL, the same one the prompt shows.
  EXPECT_EQ(read_lines(home.opener_record()).at(0), "1 " + relay.url() + "/device");
}

TEST(Login, BrowserThatCannotStartIsReportedAndTheLoginGoesOn) {
  FakeRelay relay;
  ZvHome home;
  Command command = home.zv({"login", "--server", relay.url()});
  // With PATH narrowed this way, starting the browser fails.
  command.env["PATH"] = home.bin().string();  // holds no xdg-open
  const auto out = run_until_saved(home, command);
  EXPECT_THAT(out.out, StartsWith(expected_prompt(relay.url(), true)));
  // The failure is reported on stderr in Japanese, and registration still happens once.
  EXPECT_THAT(out.err, HasSubstr("ブラウザを開けませんでした: "));
  EXPECT_EQ(relay.requests_to("/api/agent/register").size(), 1u);
}

TEST(Login, NoOpenStartsNoBrowser) {
  FakeRelay relay;
  ZvHome home;
  home.install_fake_opener();
  const auto out = run_until_saved(home, {"login", "--server", relay.url(), "--no-open"});
  EXPECT_THAT(out.out, StartsWith(expected_prompt(relay.url(), false)));
  // With --no-open the opener is never called, so its record file is never created.
  EXPECT_FALSE(std::filesystem::exists(home.opener_record()));
}

}  // namespace
}  // namespace zorvane::test
