// The real zv-relay driven over real sockets by the Node test client: device login, sign-in,
// registration, notifications, refusals, limits and restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "bin/zv-relay/auth/secrets.hpp"
#include "bin/zv-relay/storage/store.hpp"
#include "tests/bin/zv-relay/relay_process.hpp"
#include "tests/fakes/relay/test_pki.hpp"
#include "tests/fakes/relay_client/relay_client.hpp"
#include "tests/support/zv_harness.hpp"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The value of an Authorization header carrying an access token.
std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

/// A TCP connection to the relay on 127.0.0.1 from the loopback address `source`, which
/// sends nothing.
class SilentConnection {
 public:
  // Binds to `source` before connecting so the relay sees the connection come from that loopback
  // address, letting a test fill one address's connection count without touching another's.
  // Failures are EXPECTs, so construction goes on even when bind or connect fails.
  SilentConnection(const std::string& source, std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The time is taken once connect has returned, so closed_within measures from an established
    // connection.
    opened_ = std::chrono::steady_clock::now();
  }
  // The descriptor is owned by this object, so copying is deleted below to keep it from being
  // closed twice.
  ~SilentConnection() { ::close(fd_); }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

  /// How long after it was opened the relay closed it, if it did so within `timeout`.
  std::optional<std::chrono::milliseconds> closed_within(std::chrono::milliseconds timeout) {
    // Waits for the socket to become readable. A recv of 0 (orderly close) or below 0 (reset)
    // counts as closed and returns the time since opening. A byte actually received is discarded
    // and the wait goes on.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The left <= 0 check keeps poll from receiving a negative timeout, which would mean waiting
      // forever. A poll timeout or error counts as "not closed".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char byte = 0;
      if (::recv(fd_, &byte, 1, 0) <= 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - opened_);
      }
    }
  }

 private:
  // Socket descriptor from the constructor, closed by the destructor.
  int fd_;
  // When connect returned; the base of the durations closed_within reports.
  std::chrono::steady_clock::time_point opened_;
};

/// Lines of `log` that contain `text`.
std::size_t lines_with(const std::string& log, const std::string& text) {
  // Counts each line containing `text` once, however often it occurs there; the bool adds as 0 or
  // 1.
  std::size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
  return count;
}

// Starts a real relay for each test and drives it through a RelayClient. relay_ is declared before
// client_, so it is constructed first and client_ can take relay_.url() in its initializer.
class RelayApiTest : public ::testing::Test {
 protected:
  // Subclasses pass relay command-line flags through `args` to shrink limits and lifetimes.
  explicit RelayApiTest(std::vector<std::string> args = {}) : relay_(std::move(args)) {}

  /// A console session cookie of the owner.
  std::string owner_cookie() { return client_.sign_in(code_of_link(relay_.first_signin_link())); }

  // Every poll outcome, including not_found and expired, is a 200 whose body carries the status.
  // Only a rate-limit refusal differs, so callers compare bodies.
  json poll(const std::string& device_code) {
    const auto reply = client_.http("GET", "/api/device/poll?device_code=" + device_code);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  RelayProcess relay_;
  RelayClient client_{relay_.url()};
};

// The full device flow: start, poll pending, approve from a console session, poll to receive the
// token, use it, then poll again.
TEST_F(RelayApiTest, DeviceLoginIsApprovedInTheConsoleAndYieldsOneTokenOnce) {
  const auto start = client_.http("POST", "/api/device/start", {}, {{"name", "desk box"}});
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body.at("verificationUrl"), relay_.url() + "/device");
  EXPECT_EQ(start.body.at("expiresIn"), 600);
  EXPECT_EQ(start.body.at("interval"), 5);
  const std::string device_code = start.body.at("deviceCode");
  const std::string user_code = start.body.at("userCode");
  // The device code is at least 43 characters; the user code is 9, a length the "BBBB-BBBB" form
  // used elsewhere matches.
  EXPECT_GE(device_code.size(), 43u);
  EXPECT_EQ(user_code.size(), 9u);
  EXPECT_EQ(poll(device_code), (json{{"status", "pending"}, {"interval", 5}}));

  // Approval takes a console session and accepts the code as a person may type it.
  const auto cookie = owner_cookie();
  // Dashes are dropped and letters lowered, so the approval below shows the relay normalizes the
  // code before looking it up.
  std::string typed;
  for (const char c : user_code) {
    if (c != '-') typed += static_cast<char>(std::tolower(c));
  }
  const auto approved =
      client_.http("POST", "/api/device/approve", {{"Cookie", cookie}}, {{"userCode", typed}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.body, (json{{"approved", true}, {"name", "desk box"}}));
  // The same code approved twice gives 404: once approved it is no longer pending approval.
  EXPECT_EQ(
      client_.http("POST", "/api/device/approve", {{"Cookie", cookie}}, {{"userCode", user_code}})
          .status,
      404);

  // The token is handed out by the first poll after approval; the poll at 624 shows a second one
  // gets "consumed" and no token.
  const auto granted = poll(device_code);
  ASSERT_EQ(granted.at("status"), "approved") << granted;
  const std::string token = granted.at("token");
  EXPECT_EQ(token.rfind("zvr_", 0), 0u);
  const auto me = client_.http("GET", "/api/session", {{"Authorization", bearer(token)}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body.at("user").at("name"), "owner");
  EXPECT_EQ(poll(device_code), (json{{"status", "consumed"}}));
  EXPECT_EQ(poll("no-such-code"), (json{{"status", "not_found"}}));
}

// An access token gets 403 and no credential gets 401, so only a console session may approve. The
// code stays pending after both refusals.
TEST_F(RelayApiTest, ApprovingTakesAConsoleSessionNotAnAccessToken) {
  const auto start = client_.http("POST", "/api/device/start", {}, {{"name", "x"}});
  const auto by_token =
      client_.http("POST", "/api/device/approve", {{"Authorization", bearer(relay_.token())}},
                   {{"userCode", start.body.at("userCode")}});
  EXPECT_EQ(by_token.status, 403);
  EXPECT_EQ(client_.http("POST", "/api/device/approve", {}, {{"userCode", "BBBB-BBBB"}}).status,
            401);
  EXPECT_EQ(poll(start.body.at("deviceCode")).at("status"), "pending");
}

// Ten failed polls from one address are answered normally; the eleventh gets 429.
TEST_F(RelayApiTest, FailedLookUpsAreLimitedPerAddressAndUser) {
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(poll("guess-" + std::to_string(i)).at("status"), "not_found");
  EXPECT_EQ(client_.http("GET", "/api/device/poll?device_code=guess-10").status, 429);

  const auto cookie = owner_cookie();
  const auto start = client_.http("POST", "/api/device/start", {}, {{"name", "x"}});
  // Ten wrong user codes, each differing from "BBBB-BBBB" in its last letter, use up the owner's
  // approval allowance. After that the real code is refused with 429 too.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(client_
                  .http("POST", "/api/device/approve", {{"Cookie", cookie}},
                        {{"userCode", "BBBB-BBB" + std::string(1, "BCDFGHJKLM"[i])}})
                  .status,
              404);
  }
  // Even the right code is refused now: guessing cannot go on.
  EXPECT_EQ(client_
                .http("POST", "/api/device/approve", {{"Cookie", cookie}},
                      {{"userCode", start.body.at("userCode")}})
                .status,
            429);
  // A wrong sign-in code from this same address still gets 401, not 429, so sign-in failures are
  // counted apart from the poll and approval failures above.
  EXPECT_EQ(client_.http("POST", "/api/signin", {}, {{"code", "wrong"}}).status, 401);
}

// Wrong codes from one address (a page's images, another local user, everyone behind one
// proxy) are answered 429 once too many, but never lock a valid code out: each credential is
// looked up before the failures are counted.
TEST_F(RelayApiTest, ValidCodesWorkHoweverManyWrongOnesCameFromTheirAddress) {
  // The device is approved before any failures so its poll has a token to return in the "device
  // polls" case.
  const auto cookie = owner_cookie();
  const auto device = client_.http("POST", "/api/device/start", {}, {{"name", "x"}});
  ASSERT_EQ(client_
                .http("POST", "/api/device/approve", {{"Cookie", cookie}},
                      {{"userCode", device.body.at("userCode")}})
                .status,
            200);
  const std::string device_code = device.body.at("deviceCode");
  const std::string bob_code = relay_.add_user("bob");
  const std::string bob_cookie = client_.sign_in(bob_code);
  const auto bobs_device = client_.http("POST", "/api/device/start", {}, {{"name", "y"}});

  // One credential kind: `wrong` sends the i-th wrong attempt, `valid` a real credential, and
  // valid_member is a key the valid reply's body must contain.
  struct Case {
    std::string name;
    std::function<RelayClient::HttpReply(int)> wrong;
    std::function<RelayClient::HttpReply()> valid;
    int wrong_status, valid_status;
    std::string valid_member;
  };
  // For each kind, ten wrong attempts get their normal status and the eleventh gets 429 with a
  // Retry-After of 501 to 600 seconds. The valid credential sent right after still succeeds,
  // because it is looked up before the failures count against it.
  const std::vector<Case> cases = {
      {"sign-in codes",
       [&](int i) {
         return client_.http("POST", "/api/signin", {}, {{"code", "guess-" + std::to_string(i)}});
       },
       [&] {
         return client_.http("POST", "/api/signin", {}, {{"code", relay_.signin_code()}});
       },
       401, 200, "user"},
      {"device polls",
       [&](int i) {
         return client_.http("GET", "/api/device/poll?device_code=guess-" + std::to_string(i));
       },
       [&] { return client_.http("GET", "/api/device/poll?device_code=" + device_code); }, 200, 200,
       "token"},
      {"another user's approval after the owner's failures",
       [&](int i) {
         // The failures are the owner's approvals, but the valid attempt is bob's from the same
         // address: approval failures block the user who made them, not other users behind that
         // address.
         return client_.http("POST", "/api/device/approve", {{"Cookie", cookie}},
                             {{"userCode", "BBBB-BBB" + std::string(1, "BCDFGHJKLMN"[i])}});
       },
       [&] {
         return client_.http("POST", "/api/device/approve", {{"Cookie", bob_cookie}},
                             {{"userCode", bobs_device.body.at("userCode")}});
       },
       404, 200, "approved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.wrong(i).status, c.wrong_status);
    const auto refused = c.wrong(10);
    EXPECT_EQ(refused.status, 429) << refused.body;
    // A missing retry-after header reads as "0", which fails the EXPECT_GT that follows.
    const auto wait = std::stoi(refused.headers.value("retry-after", "0"));
    EXPECT_GT(wait, 500);
    EXPECT_LE(wait, 600);
    const auto valid = c.valid();
    EXPECT_EQ(valid.status, c.valid_status) << valid.body;
    EXPECT_TRUE(valid.body.contains(c.valid_member)) << valid.body;
  }
}

// Device codes live 1 second here instead of the 600 seconds of the default.
class ShortDeviceCodesTest : public RelayApiTest {
 protected:
  ShortDeviceCodesTest() : RelayApiTest({"--device-code-lifetime", "1"}) {}
};

TEST_F(ShortDeviceCodesTest, AnUnapprovedCodeExpires) {
  const auto start = client_.http("POST", "/api/device/start", {}, {{"name", "x"}});
  EXPECT_EQ(start.body.at("expiresIn"), 1);
  // 1.2 seconds, past the 1-second lifetime, so the code has expired.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(poll(start.body.at("deviceCode")), (json{{"status", "expired"}}));
  EXPECT_EQ(client_
                .http("POST", "/api/device/approve", {{"Cookie", owner_cookie()}},
                      {{"userCode", start.body.at("userCode")}})
                .status,
            404);
}

// A sign-in code gives a zv_session cookie marked HttpOnly and SameSite=Strict, works once, and
// the session ends on sign-out.
TEST_F(RelayApiTest, SignInCodesWorkOnceAndSetAStrictHttpOnlyCookie) {
  const auto code = code_of_link(relay_.first_signin_link());
  const auto reply = client_.http("POST", "/api/signin", {}, {{"code", code}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.at("user").at("name"), "owner");
  const std::string cookie = reply.headers.at("set-cookie").at(0);
  EXPECT_EQ(cookie.rfind("zv_session=", 0), 0u);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Over plain HTTP the cookie has no Secure flag; RelayTlsTest checks that it does over HTTPS.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // The name=value part before the first ';' is what a browser sends back in the Cookie header.
  const auto session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", session}}).status, 200);

  EXPECT_EQ(client_.http("POST", "/api/signin", {}, {{"code", code}}).status, 401);
  EXPECT_EQ(client_.http("POST", "/api/signout", {{"Cookie", session}}, json::object()).status,
            200);
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", session}}).status, 401);
}

// Opening a sign-in link (from another site, or as an image in rendered Markdown) signs no
// one in: the link is the console's page, whose script posts the code; and a browser that
// has a session keeps it unless the request says to replace it.
TEST_F(RelayApiTest, ASignInLinkSignsInOnlyByAPostAndReplacesNoSessionUnasked) {
  // A GET of the sign-in link, plain, with a foreign Origin, or fetched as an image, returns the
  // console page without setting a cookie. The POST at 774 then succeeds, so the GETs did not use
  // up the code.
  const auto code = relay_.signin_code();
  for (const RelayClient::Headers& headers :
       {RelayClient::Headers{}, RelayClient::Headers{{"Origin", "https://evil.example"}},
        RelayClient::Headers{{"Sec-Fetch-Dest", "image"}}}) {
    const auto page = client_.http("GET", "/signin?code=" + code, headers);
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.headers.contains("set-cookie"));
    EXPECT_NE(page.body.get<std::string>().find("Zorvane console"), std::string::npos);
  }
  const auto owner = client_.http("POST", "/api/signin", {}, {{"code", code}});
  ASSERT_EQ(owner.status, 200) << "the page did not use the code up";
  const std::string owner_cookie = owner.headers.at("set-cookie").at(0);
  const auto owners = owner_cookie.substr(0, owner_cookie.find(';'));

  // A browser signed in as the owner, handed bob's link.
  const std::string bobs_code = relay_.add_user("bob");
  const auto asked =
      client_.http("POST", "/api/signin", {{"Cookie", owners}}, {{"code", bobs_code}});
  // 409 for a browser that already has a session and did not ask to replace it. The body names the
  // current user, and that session goes on working.
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(asked.body.at("user").at("name"), "owner");
  EXPECT_FALSE(asked.headers.contains("set-cookie"));
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", owners}}).body.at("user").at("name"),
            "owner");
  // With "replace": true the sign-in goes through as bob, and the owner's earlier session is
  // ended, not just shadowed.
  const auto replaced = client_.http("POST", "/api/signin", {{"Cookie", owners}},
                                     {{"code", bobs_code}, {"replace", true}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.body.at("user").at("name"), "bob");
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", owners}}).status, 401)
      << "the replaced session ended";
}

// Registration records the agent under the token's user and stores no pairing key. A freshly
// registered agent that never opened a WebSocket shows as offline with a numeric lastSeen and a
// null provider.
TEST_F(RelayApiTest, RegistrationBindsTheAgentToTheTokensUserAndKeepsNoPairingKey) {
  const std::string token = relay_.token();
  const json body = {{"agentId", "agent-1"},
                     {"machineId", "m-1"},
                     {"name", "desk"},
                     {"pairingKey", "secret pairing key"},
                     {"server", relay_.url() + "/"}};
  EXPECT_EQ(
      client_.http("POST", "/api/agent/register", {{"Authorization", bearer(token)}}, body).status,
      200);
  const auto agents = client_.http("GET", "/api/agents", {{"Authorization", bearer(token)}});
  ASSERT_EQ(agents.body.at("agents").size(), 1u);
  const auto& agent = agents.body.at("agents").at(0);
  EXPECT_EQ(agent.at("agentId"), "agent-1");
  EXPECT_EQ(agent.at("machineId"), "m-1");
  EXPECT_EQ(agent.at("name"), "desk");
  EXPECT_EQ(agent.at("online"), false);
  EXPECT_TRUE(agent.at("lastSeen").is_number());
  EXPECT_TRUE(agent.at("provider").is_null());

  // The provider is what a console says it learned; nothing else reaches the relay.
  EXPECT_EQ(client_
                .http("POST", "/api/agents/provider", {{"Authorization", bearer(token)}},
                      {{"agentId", "agent-1"}, {"provider", "codex"}})
                .status,
            200);

  // Bob re-registering the owner's agent id gets 403, so the id stays bound to its first user. Bob
  // does not see the agent listed, and his provider update gets 404 and leaves "codex" in place.
  relay_.add_user("bob");
  const std::string bobs = relay_.token("bob");
  EXPECT_EQ(
      client_.http("POST", "/api/agent/register", {{"Authorization", bearer(bobs)}}, body).status,
      403);
  EXPECT_EQ(client_.http("GET", "/api/agents", {{"Authorization", bearer(bobs)}}).body.at("agents"),
            json::array());
  EXPECT_EQ(client_
                .http("POST", "/api/agents/provider", {{"Authorization", bearer(bobs)}},
                      {{"agentId", "agent-1"}, {"provider", "kimi"}})
                .status,
            404);
  EXPECT_EQ(client_.http("GET", "/api/agents", {{"Authorization", bearer(token)}})
                .body.at("agents")
                .at(0)
                .at("provider"),
            "codex");

  // Neither the pairing key nor the token is anywhere in the data directory.
  for (const auto& entry : std::filesystem::directory_iterator(relay_.data_dir())) {
    const std::string content = read_file(entry.path());
    EXPECT_EQ(content.find("secret pairing key"), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
  }
}

// Every refusal, whatever its cause, must answer with a JSON object whose "error" member is a
// string.
TEST_F(RelayApiTest, MalformedAndUnauthenticatedRequestsGetAJsonError) {
  const std::string token = relay_.token();
  struct Case {
    std::string method, path;
    RelayClient::Headers headers;
    json body;
    int status;
  };
  // Beyond missing or bad credentials: a text/plain body gives 415, an over-long body 413, a
  // WebSocket path requested as plain HTTP 426, an unsupported method 405, and a request to
  // /api/device/poll without device_code 400.
  const std::vector<Case> cases = {
      {"POST", "/api/agent/register", {}, {{"agentId", "a"}}, 401},
      {"POST",
       "/api/agent/register",
       {{"Authorization", "Bearer zvr_wrong"}},
       {{"agentId", "a"}},
       401},
      {"POST", "/api/agent/register", {{"Authorization", bearer(token)}}, {{"name", "a"}}, 400},
      {"POST", "/api/agent/register", {{"Authorization", bearer(token)}}, json::array(), 400},
      {"POST",
       "/api/agent/register",
       {{"Authorization", bearer(token)}, {"Content-Type", "text/plain"}},
       {{"agentId", "a"}, {"machineId", ""}, {"name", ""}},
       415},
      {"POST", "/api/notifications/emit", {{"Authorization", bearer(token)}}, {{"kind", 7}}, 400},
      {"POST", "/api/notifications/ack", {{"Authorization", bearer(token)}}, {{"ids", "x"}}, 400},
      {"GET", "/api/agents", {}, nullptr, 401},
      {"GET", "/api/notifications", {{"Cookie", "zv_session=forged"}}, nullptr, 401},
      {"GET", "/api/device/poll", {}, nullptr, 400},
      {"DELETE", "/api/agents", {{"Authorization", bearer(token)}}, nullptr, 405},
      {"GET", "/api/nothing-here", {}, nullptr, 404},
      {"GET", "/api/relay?role=console", {}, nullptr, 426},
      {"POST", "/api/device/start", {}, {{"name", std::string(70000, 'n')}}, 413},
  };
  for (const auto& c : cases) {
    const auto reply = client_.http(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.path << " " << c.body.dump().substr(0, 80);
    EXPECT_TRUE(reply.body.is_object() && reply.body.at("error").is_string()) << reply.body;
  }
  // Refusals are logged without the token.
  const auto log = relay_.log();
  // The refusal line names method, path, client address and status, but neither the valid token
  // nor the wrong one.
  EXPECT_NE(log.find("refused POST /api/agent/register from 127.0.0.1: 401"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("zvr_wrong"), std::string::npos);
}

// Emitting a notification stores it for the token's user and pushes it at once to that user's open
// consoles. Another user's console gets no frame.
TEST_F(RelayApiTest, NotificationsAreStoredAndPushedToTheOwnersConsolesOnly) {
  const std::string token = relay_.token();
  relay_.add_user("bob");
  const std::string bobs = relay_.token("bob");
  client_.connect("owner", "/api/relay?role=console", {{"Authorization", bearer(token)}});
  client_.connect("bob", "/api/relay?role=console", {{"Authorization", bearer(bobs)}});
  const auto hello = client_.relay_message("owner", "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("user").at("name"), "owner");
  EXPECT_EQ(hello->at("notifications"), json::array());
  ASSERT_TRUE(client_.relay_message("bob", "hello"));

  const auto emitted =
      client_.http("POST", "/api/notifications/emit", {{"Authorization", bearer(token)}},
                   {{"kind", "turn_completed"}, {"threadId", "th-1"}, {"turnId", "turn-1"}});
  ASSERT_EQ(emitted.status, 200) << emitted.body;
  const auto pushed = client_.relay_message("owner", "notification");
  ASSERT_TRUE(pushed);
  const auto& n = pushed->at("notification");
  EXPECT_EQ(n.at("id"), emitted.body.at("id"));
  EXPECT_EQ(n.at("kind"), "turn_completed");
  EXPECT_EQ(n.at("threadId"), "th-1");
  EXPECT_EQ(n.at("turnId"), "turn-1");
  // Bob's console must stay without a frame for 500 ms.
  EXPECT_FALSE(client_.wait(
      "bob", [](const json& r) { return r.at("type") == "frame"; }, 500ms));

  // Pending until acknowledged, and only by its owner.
  const auto listed = client_.http("GET", "/api/notifications", {{"Authorization", bearer(token)}});
  EXPECT_EQ(listed.body.at("notifications"), json::array({n}));
  // A console that connects later finds the still pending notification in its hello.
  client_.connect("late", "/api/relay?role=console", {{"Authorization", bearer(token)}});
  EXPECT_EQ(client_.relay_message("late", "hello")->at("notifications"), json::array({n}));
  // Bob acknowledging the owner's id is not refused; it simply removes nothing.
  EXPECT_EQ(client_
                .http("POST", "/api/notifications/ack", {{"Authorization", bearer(bobs)}},
                      {{"ids", {n.at("id")}}})
                .body.at("removed"),
            0);
  EXPECT_EQ(client_
                .http("POST", "/api/notifications/ack", {{"Authorization", bearer(token)}},
                      {{"ids", {n.at("id")}}})
                .body.at("removed"),
            1);
  EXPECT_EQ(client_.http("GET", "/api/notifications", {{"Authorization", bearer(token)}})
                .body.at("notifications"),
            json::array());
}

// Each WebSocket upgrade is checked for credential, role, agent ownership and Origin before it
// opens.
TEST_F(RelayApiTest, UpgradesAreCheckedForCredentialsOriginAndOwnership) {
  const std::string token = relay_.token();
  client_.http("POST", "/api/agent/register", {{"Authorization", bearer(token)}},
               {{"agentId", "agent-1"}, {"machineId", "m"}, {"name", "n"}});
  relay_.add_user("bob");
  const std::string bobs = relay_.token("bob");
  const std::string own_origin = relay_.url();
  struct Case {
    std::string path;
    RelayClient::Headers headers;
    // 0 marks an upgrade expected to open; any other value is the HTTP status expected instead.
    int status;  // 0: accepted
  };
  // Expected refusals: a bad agent token 401; bob's token for the owner's agent 403; an empty
  // agentId 400; a console without or with a bad credential 401; a console for another user's or
  // an unknown agent 404; an unknown role 400; a foreign Origin 403.
  const std::vector<Case> cases = {
      {"/api/relay?role=agent&agentId=agent-2&name=x&token=zvr_bad", {}, 401},
      {"/api/relay?role=agent&agentId=agent-1&name=x&token=" + bobs, {}, 403},
      {"/api/relay?role=agent&agentId=&name=x&token=" + token, {}, 400},
      {"/api/relay?role=console", {}, 401},
      {"/api/relay?role=console", {{"Authorization", "Bearer nope"}}, 401},
      {"/api/relay?role=console&agentId=agent-1", {{"Authorization", bearer(bobs)}}, 404},
      {"/api/relay?role=console&agentId=agent-9", {{"Authorization", bearer(token)}}, 404},
      {"/api/relay?role=spy", {{"Authorization", bearer(token)}}, 400},
      {"/api/relay?role=console",
       {{"Authorization", bearer(token)}, {"Origin", "https://evil.example"}},
       403},
      {"/api/relay?role=console", {{"Authorization", bearer(token)}, {"Origin", own_origin}}, 0},
      {"/api/relay?role=console&agentId=agent-1", {{"Authorization", bearer(token)}}, 0},
  };
  // Numbers the connections so each case gets its own name in the client.
  int n = 0;
  for (const auto& c : cases) {
    const std::string conn = "c" + std::to_string(n++);
    const auto outcome = client_.connect(conn, c.path, c.headers);
    if (c.status == 0) {
      EXPECT_EQ(outcome.at("type"), "open") << c.path << " " << outcome;
    } else {
      // A refusal outcome without a status reads as 0, which fails the comparison.
      EXPECT_EQ(outcome.value("status", 0), c.status) << c.path << " " << outcome;
    }
  }
  // A cookie-authenticated POST from a foreign page is refused too.
  EXPECT_EQ(client_
                .http("POST", "/api/signout",
                      {{"Cookie", owner_cookie()}, {"Origin", "http://evil"}}, json::object())
                .status,
            403);
  const auto log = relay_.log();
  EXPECT_EQ(log.find(token), std::string::npos);
  // Not even "token=" appears in the log, so the relay URL's query is not logged in any form.
  EXPECT_EQ(log.find("token="), std::string::npos);
}

// An agent's frames reach consoles only as envelopes with nothing but an envelope's members:
// a "type" (or anything else) beside them could pass for one of the relay's own messages.
TEST_F(RelayApiTest, AnAgentCannotSendAnythingButEnvelopesToConsoles) {
  // Sends each forged frame from the agent, then a plain envelope, and expects the plain one to be
  // the first frame the console sees. Since one connection keeps its order, every forged frame
  // before it must have been dropped.
  const std::string token = relay_.token();
  client_.connect("console", "/api/relay?role=console", {{"Authorization", bearer(token)}});
  ASSERT_TRUE(client_.relay_message("console", "hello"));
  client_.connect("agent", "/api/relay?role=agent&agentId=a1&name=n&token=" + token);
  ASSERT_TRUE(client_.relay_message("console", "presence"));
  // The members a plain envelope carries: version, event and routing.
  const std::string head = R"("v":1,"event":"codex","routing":{"scope":"user")";
  // The forgeries: an envelope with an extra "type" and relay-style members beside it, one whose
  // extra member name is written with a JSON escape, one with "type" inside routing, and a bare
  // presence message.
  const std::string forged[] = {
      R"({"type":"presence","agent":{"agentId":"a1","online":false},)" + head +
          R"(},"payload":"AAAA"})",
      R"({"type":"notification","notification":{"id":1,"kind":"turn_completed"},)" + head +
          R"(},"payload":"AAAA"})",
      "{" + head + R"(},"payload":"AAAA","typ\u0065":"error"})",
      "{" + head + R"(,"type":"x"},"payload":"AAAA"})",
      R"({"type":"presence","agent":{"agentId":"a1","online":false}})",
  };
  for (const auto& text : forged) {
    client_.command({{"cmd", "text"}, {"conn", "agent"}, {"text", text}});
  }
  const std::string plain = "{" + head + R"(},"payload":"AAAA"})";
  client_.command({{"cmd", "text"}, {"conn", "agent"}, {"text", plain}});
  const auto first = client_.wait("console", [](const json& r) { return r.at("type") == "frame"; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("text"), plain) << "an agent's frame other than the plain envelope arrived";
}

// Whatever a connection was opened with, ending it closes the connection at once: signing
// out, revoking a session or a token, removing an agent or a user, from the console or with
// the admin commands (another process, noticed within a second).
TEST_F(RelayApiTest, EndingWhatAConnectionWasOpenedWithClosesIt) {
  // Each case opens connections, checks they stay open, applies one way of ending their
  // credential, and expects all of them to close within 5 seconds.
  relay_.add_user("bob");
  const std::string owners = owner_cookie();
  // The id of the session this cookie belongs to, found by the "current" flag in the account
  // listing; empty if none is flagged.
  const auto session_id = [&](const std::string& cookie) {
    const auto account = client_.http("GET", "/api/account", {{"Cookie", cookie}});
    for (const auto& s : account.body.at("sessions")) {
      if (s.at("current") == true) return s.at("id").get<std::string>();
    }
    return std::string();
  };
  // The id under which a token is listed and revoked, derived from the token's digest; 1170 checks
  // it matches the account listing.
  const auto token_id = [](const std::string& token) {
    return zv_relay::storage::grant_id(zv_relay::auth::digest(token));
  };
  // A console-side POST made with the owner's session; every ending here is expected to succeed
  // with 200.
  const auto post = [&](const std::string& path, const json& body) {
    const auto reply = client_.http("POST", path, {{"Cookie", owners}}, body);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  };
  int n = 0;
  // Opens a console under the next unique name and expects it to open, so a later close can only
  // come from the ending applied.
  const auto console = [&](const RelayClient::Headers& headers, const std::string& query = "") {
    const std::string conn = "console-" + std::to_string(++n);
    EXPECT_EQ(client_.connect(conn, "/api/relay?role=console" + query, headers).at("type"), "open");
    return conn;
  };
  const auto agent = [&](const std::string& token, const std::string& id) {
    const std::string conn = "agent-" + id;
    EXPECT_EQ(
        client_.connect(conn, "/api/relay?role=agent&agentId=" + id + "&name=n&token=" + token)
            .at("type"),
        "open");
    return conn;
  };
  // Signs in with a fresh sign-in code for `user`, or the default user when none is given.
  const auto cookie = [&](const std::optional<std::string>& user = {}) {
    return client_.sign_in(relay_.signin_code(user));
  };

  struct Case {
    std::string name;
    /// Opens the connections that must close and returns them with the ending to apply.
    std::function<std::pair<std::vector<std::string>, std::function<void()>>()> open;
  };
  const std::vector<Case> cases = {
      {"sign-out",
       [&] {
         const auto mine = cookie();
         // The ending lambda copies `mine` because it runs after this open lambda has returned and
         // its locals are gone. Objects from the test body, such as client_ and post, are taken by
         // reference because they outlive the loop.
         return std::pair{
             std::vector{console({{"Cookie", mine}})}, std::function<void()>([&, mine] {
               client_.http("POST", "/api/signout", {{"Cookie", mine}}, json::object());
             })};
       }},
      {"a session revoked in another console",
       [&] {
         const auto other = cookie();
         const auto id = session_id(other);
         return std::pair{std::vector{console({{"Cookie", other}}, "")},
                          std::function<void()>([&, id] {
                            post("/api/sessions/revoke", {{"id", id}});
                          })};
       }},
      {"every other session signed out",
       [&] {
         // Two extra sessions; the owner's revoke with "others" ends both but not the owner's own
         // session, which 1153 relies on.
         const auto a = cookie(), b = cookie();
         return std::pair{std::vector{console({{"Cookie", a}}), console({{"Cookie", b}})},
                          std::function<void()>([&] {
                            post("/api/sessions/revoke", {{"others", true}});
                          })};
       }},
      {"a token revoked in the console",
       [&] {
         // One token opens both an agent and a console, so revoking it must close both kinds of
         // connection.
         const auto token = relay_.token();
         return std::pair{
             std::vector{agent(token, "a-token"), console({{"Authorization", bearer(token)}})},
             std::function<void()>([&, token] {
               post("/api/tokens/revoke", {{"id", token_id(token)}});
             })};
       }},
      {"an agent removed in the console",
       [&] {
         const auto token = relay_.token();
         const auto a = agent(token, "a-removed");
         return std::pair{std::vector{a, console({{"Cookie", owners}}, "&agentId=a-removed")},
                          std::function<void()>([&] {
                            post("/api/agents/remove", {{"agentId", "a-removed"}});
                          })};
       }},
      {"zv-relay session revoke",
       [&] {
         const auto mine = cookie();
         const auto id = session_id(mine);
         return std::pair{std::vector{console({{"Cookie", mine}})}, std::function<void()>([&, id] {
                            // Admin commands run as another process, and the running relay notices
                            // their change within a second, well inside the 5-second wait below.
                            relay_.admin({"session", "revoke", id});
                          })};
       }},
      {"zv-relay token revoke",
       [&] {
         const auto token = relay_.token();
         return std::pair{std::vector{agent(token, "a-cli-token")},
                          std::function<void()>([&, token] {
                            relay_.admin({"token", "revoke", token});
                          })};
       }},
      {"zv-relay agent remove",
       [&] {
         const auto a = agent(relay_.token(), "a-cli-removed");
         return std::pair{std::vector{a, console({{"Cookie", owners}}, "&agentId=a-cli-removed")},
                          std::function<void()>([&] {
                            relay_.admin({"agent", "remove", "a-cli-removed"});
                          })};
       }},
      {"zv-relay user remove",
       [&] {
         const auto bobs = cookie("bob");
         return std::pair{
             std::vector{console({{"Cookie", bobs}}), agent(relay_.token("bob"), "a-bob")},
             std::function<void()>([&] {
               relay_.admin({"user", "remove", "bob"});
             })};
       }},
  };
  // The 100 ms check first proves the connections stay open on their own, so the close seen after
  // end() is caused by the ending.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conns, end] = c.open();
    for (const auto& conn : conns) {
      ASSERT_FALSE(client_.wait(
          conn, [](const json& r) { return r.at("type") == "closed"; }, 100ms));
    }
    end();
    for (const auto& conn : conns) {
      EXPECT_TRUE(client_.wait(
          conn, [](const json& r) { return r.at("type") == "closed"; }, 5s))
          << conn << " stayed open";
    }
  }
  // What was not ended stays: the owner's own session still opens a console.
  const auto survivor = console({{"Cookie", owners}});
  EXPECT_TRUE(client_.relay_message(survivor, "hello"));
}

// A user ends only what is theirs, and only from a console session; the admin commands list
// what everyone holds by the same ids.
TEST_F(RelayApiTest, RevocationStaysWithinTheUserAndTheListsNameWhatCanBeEnded) {
  // Sets up one session, one token and one registered agent for the owner, then checks that bob, a
  // token or a foreign page cannot end them.
  const std::string owners = owner_cookie();
  const std::string token = relay_.token();
  client_.http("POST", "/api/agent/register", {{"Authorization", bearer(token)}},
               {{"agentId", "agent-1"}, {"machineId", "m"}, {"name", "desk"}});
  const auto account = client_.http("GET", "/api/account", {{"Cookie", owners}});
  ASSERT_EQ(account.status, 200) << account.body;
  ASSERT_EQ(account.body.at("sessions").size(), 1u);
  ASSERT_EQ(account.body.at("tokens").size(), 1u);
  const std::string session_id = account.body.at("sessions").at(0).at("id");
  const std::string token_id = account.body.at("tokens").at(0).at("id");
  EXPECT_EQ(token_id, zv_relay::storage::grant_id(zv_relay::auth::digest(token)));
  // The label the relay lists for the token this fixture's relay_.token() made.
  EXPECT_EQ(account.body.at("tokens").at(0).at("label"), "zv-relay token new");

  // Bob's revocations of the owner's items get 404, as for ids that do not exist. A bearer token
  // may not revoke (403). "others" with an id, or a non-boolean "others", is malformed (400), and
  // a foreign Origin is refused (403).
  const std::string bobs = client_.sign_in(relay_.add_user("bob"));
  const struct {
    std::string path;
    json body;
    RelayClient::Headers headers;
    int status;
  } attempts[] = {
      {"/api/sessions/revoke", {{"id", session_id}}, {{"Cookie", bobs}}, 404},
      {"/api/tokens/revoke", {{"id", token_id}}, {{"Cookie", bobs}}, 404},
      {"/api/agents/remove", {{"agentId", "agent-1"}}, {{"Cookie", bobs}}, 404},
      {"/api/tokens/revoke", {{"id", token_id}}, {{"Authorization", bearer(token)}}, 403},
      {"/api/sessions/revoke", {{"others", true}, {"id", session_id}}, {{"Cookie", owners}}, 400},
      {"/api/sessions/revoke", {{"others", "yes"}}, {{"Cookie", owners}}, 400},
      {"/api/tokens/revoke",
       {{"id", token_id}},
       {{"Cookie", owners}, {"Origin", "http://evil"}},
       403},
  };
  for (const auto& a : attempts) {
    EXPECT_EQ(client_.http("POST", a.path, a.headers, a.body).status, a.status)
        << a.path << " " << a.body;
  }
  // The account listing needs a console session; a token gets 403 there, though /api/session
  // accepts both.
  EXPECT_EQ(client_.http("GET", "/api/account", {{"Authorization", bearer(token)}}).status, 403);
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", owners}}).status, 200);
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Authorization", bearer(token)}}).status, 200);
  EXPECT_EQ(client_.http("GET", "/api/agents", {{"Cookie", owners}}).body.at("agents").size(), 1u);

  // The operator's lists: one line per item, with the ids the revocations take.
  EXPECT_NE(relay_.admin({"token", "list"}).find(token_id + "\towner\t"), std::string::npos);
  EXPECT_NE(relay_.admin({"session", "list", "--user", "owner"}).find(session_id + "\towner\t"),
            std::string::npos);
  EXPECT_EQ(relay_.admin({"session", "list", "--user", "bob"}).find(session_id), std::string::npos);
  EXPECT_EQ(relay_.admin({"agent", "list"}).rfind("agent-1\towner\tdesk\t", 0), 0u);
  EXPECT_EQ(relay_.admin({"user", "list"}), "bob\tuser\nowner\towner");
  // Ending all of bob's sessions reports one, and the owner's session is untouched.
  EXPECT_EQ(relay_.admin({"session", "revoke", "--all", "--user", "bob"}), "ended 1 session(s)");
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", bobs}}).status, 401);
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", owners}}).status, 200);
}

// Sessions live 2 seconds here.
class ShortSessionsTest : public RelayApiTest {
 protected:
  ShortSessionsTest() : RelayApiTest({"--session-lifetime", "2"}) {}
};

TEST_F(ShortSessionsTest, AnExpiredSessionsConsolesAreClosed) {
  const auto cookie = owner_cookie();
  ASSERT_EQ(client_.connect("c", "/api/relay?role=console", {{"Cookie", cookie}}).at("type"),
            "open");
  // Still open after 1 second, closed within the next 5: the relay closes a console when its
  // session expires, without any request from it.
  EXPECT_FALSE(client_.wait(
      "c", [](const json& r) { return r.at("type") == "closed"; }, 1s));
  EXPECT_TRUE(client_.wait(
      "c", [](const json& r) { return r.at("type") == "closed"; }, 5s));
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Cookie", cookie}}).status, 401);
}

// Messages up to 64 KiB (65536 bytes) and a 2 MiB (2097152 bytes) send queue per connection.
class SmallLimitsTest : public RelayApiTest {
 protected:
  SmallLimitsTest()
      : RelayApiTest({"--max-message-bytes", "65536", "--max-queue-bytes", "2097152"}) {}
};

// A 70000-byte message exceeds the 65536-byte limit, so the relay closes with 1009, the WebSocket
// close code for a message too big.
TEST_F(SmallLimitsTest, OversizedMessagesEndTheConnectionWith1009) {
  const std::string token = relay_.token();
  client_.connect("agent", "/api/relay?role=agent&agentId=a1&name=n&token=" + token);
  client_.command({{"cmd", "big"}, {"conn", "agent"}, {"bytes", 70000}});
  const auto closed = client_.wait("agent", [](const json& r) { return r.at("type") == "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1009);
}

// One console stops reading while a second reads in its own client process; the flood must reach
// the fast console whole and get only the slow one dropped.
TEST_F(SmallLimitsTest, ASlowConsoleIsDroppedWhileTheOthersKeepReceiving) {
  const std::string token = relay_.token();
  const RelayClient::Headers auth = {{"Authorization", bearer(token)}};
  // The fast console reads in a process of its own, undisturbed by the flooding agent.
  RelayClient reader(relay_.url());
  client_.connect("agent", "/api/relay?role=agent&agentId=a1&name=n&token=" + token);
  ASSERT_EQ(client_.connect("slow", "/api/relay?role=console", auth, {}, true).at("type"), "open");
  ASSERT_EQ(reader.connect("fast", "/api/relay?role=console", auth, {}, true).at("type"), "open");
  const auto frame = [](const json& r) { return r.at("type") == "frame" && r.contains("size"); };
  // Each console first reads its greeting frame, which shows it is set up before the slow one
  // stalls.
  ASSERT_TRUE(client_.wait("slow", frame));  // the greeting, before it stops reading
  ASSERT_TRUE(reader.wait("fast", frame));
  client_.command({{"cmd", "stall"}, {"conn", "slow"}});

  // 30 MB: far more than the 2 MiB queue and every socket buffer on the way can hold.
  constexpr int kFrames = 500;
  client_.command({{"cmd", "flood"},
                   {"conn", "agent"},
                   {"count", kFrames},
                   {"bytes", 60000},
                   {"scope", "user"},
                   {"burst", 10},
                   {"pauseMs", 10}});
  int received = 0;
  while (received < kFrames && reader.wait("fast", frame)) ++received;
  EXPECT_EQ(received, kFrames);

  // The slow console reads again so its client can see the close the relay made.
  client_.command({{"cmd", "resume"}, {"conn", "slow"}});
  const auto closed = client_.wait("slow", [](const json& r) { return r.at("type") == "closed"; });
  EXPECT_TRUE(closed) << "the slow console was not dropped";
  EXPECT_NE(relay_.log().find("console of user owner dropped: it read too slowly"),
            std::string::npos)
      << relay_.log();
}

// Session, agent, pending notification and an approved device code are all still there after the
// relay restarts on its data directory.
TEST_F(RelayApiTest, NothingIsLostAcrossARestart) {
  const std::string token = relay_.token();
  const std::string cookie = owner_cookie();
  client_.http("POST", "/api/agent/register", {{"Authorization", bearer(token)}},
               {{"agentId", "agent-1"}, {"machineId", "m"}, {"name", "desk"}});
  client_.http("POST", "/api/notifications/emit", {{"Authorization", bearer(token)}},
               {{"kind", "approval_needed"}});
  const auto start = client_.http("POST", "/api/device/start", {}, {{"name", "laptop"}});
  ASSERT_EQ(client_
                .http("POST", "/api/device/approve", {{"Cookie", cookie}},
                      {{"userCode", start.body.at("userCode")}})
                .status,
            200);

  relay_.restart();
  RelayClient after(relay_.url());
  const auto me = after.http("GET", "/api/session", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 200);
  const auto agents = after.http("GET", "/api/agents", {{"Authorization", bearer(token)}});
  ASSERT_EQ(agents.body.at("agents").size(), 1u);
  EXPECT_EQ(agents.body.at("agents").at(0).at("name"), "desk");
  EXPECT_EQ(after.http("GET", "/api/notifications", {{"Authorization", bearer(token)}})
                .body.at("notifications")
                .size(),
            1u);
  const auto granted = after.http(
      "GET", "/api/device/poll?device_code=" + start.body.at("deviceCode").get<std::string>());
  EXPECT_EQ(granted.body.at("status"), "approved");
}

// Each console path, with or without a query, serves the console page with no-referrer, scripts
// only from the relay itself, and images only from data: and blob: addresses.
TEST_F(RelayApiTest, StaticFilesServeTheConsolePageWithItsSecurityHeaders) {
  for (const std::string path : {"/", "/device", "/?agentId=a&pairingKey=k%2B&scope=user"}) {
    const auto page = client_.http("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.get<std::string>().find("Zorvane console"), std::string::npos);
    EXPECT_EQ(page.headers.at("referrer-policy"), "no-referrer");
    const std::string policy = page.headers.at("content-security-policy");
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    // Images only from data: and blob: addresses: none from the relay's own paths.
    EXPECT_NE(policy.find("img-src data: blob:;"), std::string::npos) << policy;
  }
  EXPECT_EQ(client_.http("GET", "/missing.js").status, 404);
  // An encoded "../" path must not return file contents; only the body is checked, not the status.
  const auto escape = client_.http("GET", "/%2e%2e/%2e%2e/etc/passwd");
  EXPECT_EQ(escape.body.dump().find("root:"), std::string::npos);
  // The pairing key in the query of the third path must not reach the log.
  EXPECT_EQ(relay_.log().find("pairingKey"), std::string::npos);
}

// With a certificate and key the relay serves HTTPS and WSS, and the session cookie gains the
// Secure flag.
TEST(RelayTlsTest, ServesHttpsAndWssWithSecureCookies) {
  TestPki pki;
  RelayProcess relay({"--tls-cert", pki.cert.string(), "--tls-key", pki.key.string()});
  std::string base = relay.url();
  ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
  base.replace(8, 9, "localhost");
  RelayClient client(base, pki.ca);
  const auto reply =
      client.http("POST", "/api/signin", {}, {{"code", code_of_link(relay.first_signin_link())}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.headers.at("set-cookie").at(0).get<std::string>().find("; Secure"),
            std::string::npos);
  const auto opened =
      client.connect("c", "/api/relay?role=console", {{"Authorization", bearer(relay.token())}});
  EXPECT_EQ(opened.at("type"), "open") << opened;
  EXPECT_TRUE(client.relay_message("c", "hello"));
}

// Connections still being read on every loop thread when the relay is stopped: each thread's
// pending work holds the listening socket of the first, which must outlive all of it (a
// sanitizer build reports a use after free otherwise, and the relay exits with an error).
TEST_F(RelayApiTest, StopsCleanlyWithConnectionsOpenOnEveryThread) {
  namespace asio = boost::asio;
  // Opens 16 raw connections, each sending a request header that never ends so the relay keeps
  // reading them, then stops the relay while they are pending.
  const std::string port = relay_.url().substr(relay_.url().rfind(':') + 1);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", port);
  std::vector<asio::ip::tcp::socket> open;
  for (int i = 0; i < 16; ++i) {
    auto& socket = open.emplace_back(io);
    asio::connect(socket, endpoints);
    // A request whose header never ends: the relay keeps waiting for the rest.
    asio::write(socket, asio::buffer(std::string("GET /api/session HTTP/1.1\r\nHost: x\r\n")));
  }
  // Connections are accepted in order: one answered after them means they were all taken.
  EXPECT_EQ(client_.http("GET", "/api/session").status, 401);
  relay_.restart();
  // The restarted relay answers, so the stop and the new start both worked.
  EXPECT_EQ(RelayClient(relay_.url()).http("GET", "/api/session").status, 401);
}

// Limits of the network side: silent connections are let go after the first-byte time, and
// connections beyond the caps of one address or of all are closed before anything is read.
class ConnectionLimitsTest : public RelayApiTest {
 protected:
  // First byte within 1 second, at most 4 connections per address and 6 in all.
  ConnectionLimitsTest()
      : RelayApiTest({"--first-byte-timeout", "1", "--max-connections-per-address", "4",
                      "--max-connections", "6"}) {}
};

TEST_F(ConnectionLimitsTest, SilentAndSurplusConnectionsAreLetGo) {
  using namespace std::chrono;
  const auto port = port_of(relay_.url());
  std::vector<std::unique_ptr<SilentConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<SilentConnection>("127.0.0.2", port));
  SilentConnection fifth_of_one_address("127.0.0.2", port);
  const auto refused = fifth_of_one_address.closed_within(3s);
  ASSERT_TRUE(refused) << "the fifth connection of one address was kept";
  EXPECT_LT(*refused, 500ms);

  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<SilentConnection>("127.0.0.3", port));
  SilentConnection seventh_of_all("127.0.0.4", port);
  const auto refused_total = seventh_of_all.closed_within(3s);
  ASSERT_TRUE(refused_total) << "the seventh connection was kept";
  EXPECT_LT(*refused_total, 500ms);

  // The connections that were taken and stay silent go after the first-byte time (the
  // whole-request time is 30 seconds).
  for (auto& connection : held) {
    // Each held connection must be closed for silence: not before 700 ms and within 5 s, around
    // the 1-second first-byte time rather than the 30-second request time.
    const auto closed = connection->closed_within(5s);
    ASSERT_TRUE(closed) << "a silent connection was kept";
    EXPECT_GE(*closed, 700ms);
  }
  // Closing the held connections frees their places, so client_'s request is let in and gets 401
  // for having no credential.
  held.clear();
  EXPECT_EQ(client_.http("GET", "/api/session").status, 401);
  EXPECT_GE(lines_with(relay_.log(), "refused a connection from 127.0.0.2: too many connections"),
            1u)
      << relay_.log();
}

// The relay raises its soft descriptor limit to the hard limit at start. The test lowers its own
// soft limit to 1024, starts the relay, which inherits it, restores its own, and reads the relay's
// limits from /proc.
TEST(RelayDescriptorsTest, TheDescriptorLimitIsRaisedToItsHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // With a hard limit under 2048 the soft and hard values are too close to show a raise reliably.
  if (mine.rlim_max < 2048) GTEST_SKIP() << "the hard limit is too low to see a raise";
  rlimit lowered = mine;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RelayProcess relay;  // inherits the lowered soft limit
  ::setrlimit(RLIMIT_NOFILE, &mine);

  std::ifstream limits("/proc/" + std::to_string(relay.pid()) + "/limits");
  std::string line;
  // Skips lines until one starts with "Max open files"; if none does, the regex below fails on the
  // last line read.
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::smatch found;
  // Captures the soft and hard values in the "Max open files" line, which must be equal and equal
  // to this process's hard limit.
  ASSERT_TRUE(std::regex_search(line, found, std::regex(R"((\d+)\s+(\d+)\s+files)"))) << line;
  EXPECT_EQ(found[1], found[2]) << line;
  EXPECT_EQ(found[2], std::to_string(mine.rlim_max));
}

// The Host must name the relay, not merely start with its host and port, or the answer is 421.
// localhost and [::1] on the same port are accepted. An Origin must match exactly: an added suffix
// or path gives 403.
TEST_F(RelayApiTest, TheHostMustNameTheRelayAndAnOriginMustBeExactlyItsOwn) {
  const auto port = std::to_string(port_of(relay_.url()));
  const std::string token = relay_.token();
  const std::string cookie = owner_cookie();
  struct Case {
    std::string method, path;
    RelayClient::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/session", {{"Host", "evil.example:" + port}}, 421},
      {"GET", "/", {{"Host", "evil.example:" + port}}, 421},
      {"GET", "/api/session", {{"Host", "127.0.0.1:" + port + ".evil.example"}}, 421},
      {"GET", "/api/session", {{"Host", "localhost:" + port}, {"Cookie", cookie}}, 200},
      {"GET", "/", {{"Host", "[::1]:" + port}}, 200},
      {"POST",
       "/api/notifications/ack",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + port + ".evil.example"}},
       403},
      {"POST",
       "/api/notifications/ack",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + port + "/x"}},
       403},
      {"POST",
       "/api/notifications/ack",
       {{"Cookie", cookie}, {"Origin", "http://localhost:" + port}},
       200},
  };
  for (const auto& c : cases) {
    // Each POST carries an empty acknowledgement list, so a 200 only shows the Host and Origin
    // checks passed.
    const json body = c.method == "POST" ? json{{"ids", json::array()}} : json(nullptr);
    const auto reply = client_.http(c.method, c.path, c.headers, body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.path << " " << c.headers.begin()->second;
  }
  // The same Host check applies to WebSocket upgrades.
  const auto rebound =
      client_.connect("c", "/api/relay?role=console",
                      {{"Authorization", bearer(token)}, {"Host", "evil.example:" + port}});
  EXPECT_EQ(rebound.value("status", 0), 421) << rebound;
}

// A second server on the same data directory exits with code 1 and names the running one's process
// id. The running server still answers requests afterwards.
TEST_F(RelayApiTest, ASecondServerOnTheSameDataDirectoryRefusesToStart) {
  const auto second = relay_.run_another_server();
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("is in use by another zv-relay (process " +
                            std::to_string(relay_.pid()) + ")"),
            std::string::npos)
      << second.err;
  // The admin commands still work beside the running server.
  EXPECT_EQ(client_.http("GET", "/api/session", {{"Authorization", bearer(relay_.token())}}).status,
            200);
}

// An encoded newline in the path is logged escaped as \x0a, so the forged text stays on the
// refusal line, one line in all. The long path is logged cut short with its full length: "/api/"
// plus 15000 bytes is 15005.
TEST_F(RelayApiTest, LoggedValuesCannotForgeLinesAndLongOnesAreCut) {
  EXPECT_EQ(client_.http("GET", "/api/x%0a2026-01-01T00:00:00Z%20zv-relay:%20forged").status, 404);
  EXPECT_EQ(client_.http("GET", "/api/" + std::string(15000, 'p')).status, 404);
  // The relay's standard error reaches the test through a pipe, a moment after the reply.
  std::string log = relay_.log();
  // Re-reads the log every 50 ms, up to 5 seconds, until the long path's refusal line appears.
  for (int i = 0; i < 100 && log.find("refused GET /api/ppp") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = relay_.log();
  }
  EXPECT_EQ(lines_with(log, "forged"), 1u) << log;
  EXPECT_NE(log.find("refused GET /api/x\\x0a2026-01-01T00:00:00Z zv-relay: forged from"),
            std::string::npos)
      << log;
  ASSERT_NE(log.find("refused GET /api/ppp"), std::string::npos) << log;
  const auto long_line = log.substr(log.find("refused GET /api/ppp"));
  // The long line's newline comes within 400 characters of its start, so the 15000-byte path was
  // cut.
  EXPECT_LT(long_line.find('\n'), 400u);
  EXPECT_NE(long_line.find("... (15005 bytes)"), std::string::npos);
}

// 300 refusals in a burst, a 1.2-second pause, then one more. Fewer than 150 are logged one by
// one, and the logged lines plus the "N refusal line(s) held back" counts add up to all 301.
TEST_F(RelayApiTest, RefusalLinesAreHeldBackInAFloodAndCounted) {
  constexpr int kRefusals = 300;
  for (int i = 0; i < kRefusals; ++i) client_.http("GET", "/api/flood-" + std::to_string(i));
  std::this_thread::sleep_for(1200ms);
  client_.http("GET", "/api/flood-last");
  // The reply may come before its log line is written.
  EXPECT_TRUE(test::wait_until(
      [this] { return relay_.log().find("/api/flood-last") != std::string::npos; }));
  const auto log = relay_.log();
  const std::size_t written = lines_with(log, "refused GET /api/flood-");
  std::size_t held_back = 0;
  // Sums the counts from every held-back line, matching both "line" and "lines".
  static const std::regex kHeldBack(R"((\d+) refusal lines? held back)");
  for (std::sregex_iterator it(log.begin(), log.end(), kHeldBack), end; it != end; ++it) {
    held_back += std::stoul((*it)[1]);
  }
  EXPECT_LT(written, 150u);
  EXPECT_EQ(written + held_back, kRefusals + 1u) << log.substr(0, 2000);
}

// Device codes live 1 second, and at most 3 may be pending at once.
class DeviceCodeLimitsTest : public RelayApiTest {
 protected:
  DeviceCodeLimitsTest()
      : RelayApiTest({"--device-code-lifetime", "1", "--max-pending-device-codes", "3"}) {}
};

TEST_F(DeviceCodeLimitsTest, PendingCodesAreCappedAndExpiredOnesPurgedWhileRunning) {
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    const auto start = client_.http("POST", "/api/device/start", {}, {{"name", "x"}});
    ASSERT_EQ(start.status, 200) << start.body;
    codes.push_back(start.body.at("deviceCode"));
  }
  // A fourth pending code is refused with 503, not 429: the relay-wide cap is full, not this
  // address's allowance.
  EXPECT_EQ(client_.http("POST", "/api/device/start", {}, {{"name", "x"}}).status, 503);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(poll(codes[0]).at("status"), "expired");
  // An expired code no longer counts as pending, so a new start succeeds.
  EXPECT_EQ(client_.http("POST", "/api/device/start", {}, {{"name", "x"}}).status, 200);
  // Kept one lifetime past expiry, then purged by the running relay.
  std::string status;
  // Polls every 100 ms, up to 4 seconds, until the expired code has been purged and reads
  // not_found.
  for (int i = 0; i < 40 && status != "not_found"; ++i) {
    std::this_thread::sleep_for(100ms);
    status = poll(codes[1]).at("status");
  }
  EXPECT_EQ(status, "not_found");
}

// One address may start 20 device codes; the twenty-first gets 429.
TEST_F(RelayApiTest, OneAddressStartsALimitedNumberOfDeviceCodes) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client_.http("POST", "/api/device/start", {}, {{"name", "x"}}).status, 200) << i;
  }
  const auto refused = client_.http("POST", "/api/device/start", {}, {{"name", "x"}});
  EXPECT_EQ(refused.status, 429) << refused.body;
}

class UserLimitsTest : public RelayApiTest {
 protected:
  // At most 3 connections and 2 agents per user.
  UserLimitsTest()
      : RelayApiTest({"--max-connections-per-user", "3", "--max-agents-per-user", "2"}) {}
};

TEST_F(UserLimitsTest, AUserHasAtMostItsAgentsAndConnections) {
  const std::string token = relay_.token();
  const RelayClient::Headers auth = {{"Authorization", bearer(token)}};
  for (const std::string id : {"a1", "a2"}) {
    ASSERT_EQ(client_
                  .http("POST", "/api/agent/register", auth,
                        {{"agentId", id}, {"machineId", "m"}, {"name", "n"}})
                  .status,
              200);
  }
  const auto third = client_.http("POST", "/api/agent/register", auth,
                                  {{"agentId", "a3"}, {"machineId", "m"}, {"name", "n"}});
  EXPECT_EQ(third.status, 403) << third.body;
  // The third agent is refused on registration (403) and also when it connects directly.
  EXPECT_EQ(client_.connect("a3", "/api/relay?role=agent&agentId=a3&name=n&token=" + token)
                .value("status", 0),
            403);

  // One agent and two consoles make three connections, so a third console gets 429.
  ASSERT_EQ(
      client_.connect("a1", "/api/relay?role=agent&agentId=a1&name=n&token=" + token).at("type"),
      "open");
  ASSERT_EQ(client_.connect("c1", "/api/relay?role=console", auth).at("type"), "open");
  ASSERT_EQ(client_.connect("c2", "/api/relay?role=console", auth).at("type"), "open");
  const auto fourth = client_.connect("c3", "/api/relay?role=console", auth);
  EXPECT_EQ(fourth.value("status", 0), 429) << fourth;
  // An agent that reconnects replaces its own connection and is not refused.
  EXPECT_EQ(client_.connect("a1-again", "/api/relay?role=agent&agentId=a1&name=n&token=" + token)
                .at("type"),
            "open");
  // The cap is per user: bob's console opens though the owner is at the limit.
  relay_.add_user("bob");
  EXPECT_EQ(client_
                .connect("bob", "/api/relay?role=console",
                         {{"Authorization", bearer(relay_.token("bob"))}})
                .at("type"),
            "open");

  // The relay may count the closed console a moment after the client sees it closed, so opening a
  // new one is retried every 100 ms, up to 5 seconds.
  client_.command({{"cmd", "close"}, {"conn", "c1"}});
  ASSERT_TRUE(client_.wait("c1", [](const json& r) { return r.at("type") == "closed"; }));
  json opened;
  for (int i = 0; i < 50; ++i) {
    opened = client_.connect("c4-" + std::to_string(i), "/api/relay?role=console", auth);
    if (opened.at("type") == "open") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(opened.at("type"), "open") << opened;
}

class WriteDeadlineTest : public RelayApiTest {
 protected:
  // A write to a connection must complete within 2 seconds.
  WriteDeadlineTest() : RelayApiTest({"--write-timeout", "2"}) {}
};

TEST_F(WriteDeadlineTest, AnAgentThatStopsReadingIsDropped) {
  const std::string token = relay_.token();
  client_.connect("agent", "/api/relay?role=agent&agentId=a1&name=n&token=" + token, {}, {}, true);
  ASSERT_EQ(client_
                .connect("console", "/api/relay?role=console&agentId=a1",
                         {{"Authorization", bearer(token)}}, {}, true)
                .at("type"),
            "open");
  // The agent stops reading while a console sends it 12 frames of 2,000,000 bytes. Writes to the
  // agent then stall past the deadline, and the relay drops it.
  client_.command({{"cmd", "stall"}, {"conn", "agent"}});
  // 24 MB for an agent that reads nothing: far less than the queue holds, far more than the
  // sockets on the way do.
  client_.command({{"cmd", "flood"},
                   {"conn", "console"},
                   {"count", 12},
                   {"bytes", 2000000},
                   {"scope", "machine"}});
  const std::string dropped = "agent disconnected: a1 (dropped: it read too slowly)";
  bool seen = false;
  // Checks the log every 100 ms, up to 10 seconds, for the drop.
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = relay_.log().find(dropped) != std::string::npos;
  }
  EXPECT_TRUE(seen) << relay_.log();
  // The agent reads again so its client can see the close.
  client_.command({{"cmd", "resume"}, {"conn", "agent"}});
  EXPECT_TRUE(client_.wait("agent", [](const json& r) { return r.at("type") == "closed"; }));
}

class PartialMessagesTest : public RelayApiTest {
 protected:
  // Messages of up to 1 MiB, and 1 MiB (1048576 bytes) for all unfinished messages together.
  PartialMessagesTest()
      : RelayApiTest({"--max-message-bytes", "1048576", "--max-partial-bytes", "1048576"}) {}
};

TEST_F(PartialMessagesTest, UnfinishedMessagesShareOneBudget) {
  const std::string token = relay_.token();
  const auto closed = [](const json& r) { return r.at("type") == "closed"; };
  ASSERT_EQ(
      client_.connect("first", "/api/relay?role=agent&agentId=a1&name=n&token=" + token).at("type"),
      "open");
  ASSERT_EQ(client_.connect("second", "/api/relay?role=agent&agentId=a2&name=n&token=" + token)
                .at("type"),
            "open");
  // The 300 ms pause lets the first fragment be held before the second arrives, which fixes which
  // connection goes over the shared budget.
  client_.command({{"cmd", "fragment"}, {"conn", "first"}, {"bytes", 700000}, {"fin", false}});
  std::this_thread::sleep_for(300ms);
  // 700000 + 700000 = 1,400,000 bytes would exceed the 1,048,576-byte budget, so the second
  // connection is closed.
  client_.command({{"cmd", "fragment"}, {"conn", "second"}, {"bytes", 700000}, {"fin", false}});
  EXPECT_TRUE(client_.wait("second", closed, 5s)) << "both unfinished messages were held";
  // The first, within the budget, goes on and may finish its message.
  client_.command({{"cmd", "fragment"}, {"conn", "first"}, {"bytes", 1000}, {"fin", true}});
  EXPECT_FALSE(client_.wait("first", closed, 1s));
}

}  // namespace
}  // namespace zorvane::test
