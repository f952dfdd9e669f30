/*
 * Tests the HTTP Client against FakeRelay, a local server scripted with a list of replies per
 * path, used in turn, that also records each request it receives. Each test checks both the
 * Response returned and the request as the relay saw it. send() runs one request to completion on
 * a fresh Client. The cases cover JSON bodies, bearer and basic authorisation, query encoding,
 * non-success statuses, require_success, timeouts racing replies across threads, error messages
 * that leave out secrets, streamed bodies and their idle limit, TLS verification, and reused
 * connections.
 */
#include "runtime/net/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/relay/fake_relay.hpp"
#include "tests/fakes/relay/test_pki.hpp"
#include "tests/support/async.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::runtime::net {
namespace {
namespace asio = boost::asio;
using nlohmann::json;
using test::FakeRelay;
using test::run_async;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a relay from a script alone, with no other options.
FakeRelay relay_with(json script) {
  test::FakeRelayOptions options;
  options.script = std::move(script);
  return FakeRelay(options);
}

// Sets only the URL; the relay records such a request as GET, so that is the default method.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Each call makes its own Client, so no connection is shared between calls to send.
Result<Response> send(Request request) {
  Client client;
  return run_async(client.send(std::move(request)));
}

TEST(HttpClient, PostsJsonWithBearerAndReadsTheReply) {
  FakeRelay relay = relay_with({{"/echo", {{{"status", 201}, {"json", {{"ok", true}}}}}}});
  Request request = get(relay.url() + "/echo");
  request.method = Method::Post;
  request.bearer = "tok-123";
  // The keys are given as b then a, yet the relay receives them sorted, because nlohmann::json
  // orders object keys.
  request.json({{"b", 2}, {"a", "x y"}});
  auto reply = send(std::move(request));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status.describe(), "201 Created");
  EXPECT_EQ(reply->body, R"({"ok":true})");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  auto parsed = reply->json();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, json({{"ok", true}}));

  const auto seen = relay.requests_to("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"a":"x y","b":2})");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // The Host header includes the relay's port.
  EXPECT_EQ(seen[0]["headers"]["host"], "127.0.0.1:" + std::to_string(relay.port()));
}

TEST(HttpClient, GetsWithFormEncodedQueryAndBasicAuthorization) {
  FakeRelay relay = relay_with({{"/q", {{{"text", "plain"}}}}});
  Request request = get(relay.url() + "/q?keep=1");
  // These pairs are appended after the URL's own "?keep=1". A space becomes '+', while '+' and '/'
  // are percent-encoded, as the expected rawQuery shows.
  request.query = {{"device_code", "a b+c/d"}, {"x", "é"}};
  // The password contains a colon. Only the first colon in "user:p:ss" separates user from
  // password.
  request.basic = std::pair<std::string, std::string>("user", "p:ss");
  auto reply = send(std::move(request));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "plain");
  const auto seen = relay.requests_to("/q");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["rawQuery"], "?keep=1&device_code=a+b%2Bc%2Fd&x=%C3%A9");
  EXPECT_EQ(seen[0]["query"]["device_code"], "a b+c/d");
  // base64("user:p:ss")
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Basic dXNlcjpwOnNz");
  // A request with no body sends no Content-Type.
  EXPECT_FALSE(seen[0]["headers"].contains("content-type"));
}

TEST(HttpClient, NonSuccessStatusIsAReplyNotAFailure) {
  // 799 has no reason phrase, so describe() gives the bare number.
  FakeRelay relay = relay_with({{"/deny", {{{"status", 401}, {"text", "bad token"}}}},
                                {"/odd", {{{"status", 799}, {"text", ""}}}}});
  auto denied = send(get(relay.url() + "/deny"));
  ASSERT_TRUE(denied) << denied.error().message();
  // A 401 is still a successful Result; only status.success() reports the refusal.
  EXPECT_FALSE(denied->status.success());
  EXPECT_EQ(denied->status.describe(), "401 Unauthorized");
  EXPECT_EQ(denied->body, "bad token");
  auto odd = send(get(relay.url() + "/odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status.describe(), "799");
}

TEST(HttpClient, UndecodableJsonIsADecodingError) {
  Response reply;
  reply.status.code = 200;
  reply.body = "{not json";
  auto parsed = reply.json();
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), HasSubstr("error decoding response body: "));
}

TEST(RequireSuccess, PassesSuccessAndFailuresOnAndDescribesAFailedStatus) {
  Response created;
  created.status.code = 201;
  created.body = "made";
  // A success status passes through unchanged, and the prefix is not used.
  auto passed = require_success(created, "p: ");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->body, "made");

  Response denied;
  denied.status.code = 401;
  denied.body = "bad\xff";
  auto refused = require_success(denied, "p: ");
  ASSERT_FALSE(refused);
  // The invalid byte \xff is replaced by U+FFFD, so the message stays valid UTF-8.
  EXPECT_EQ(refused.error().message(), "p: 401 Unauthorized bad\uFFFD");

  // A transport error passes through as it is, with no prefix added.
  auto transport = require_success(Error("GET u failed: connect: refused"), "p: ");
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().message(), "GET u failed: connect: refused");
}

TEST(HttpClient, ServerThatNeverAnswersTimesOutWithoutShowingSecrets) {
  FakeRelay relay = relay_with({{"/hang", {{{"hang", true}}}}});
  Request request = get(relay.url() + "/hang?token=qsecret");
  request.method = Method::Post;
  request.body = "{}";
  request.bearer = "bsecret";
  request.total_timeout = std::chrono::milliseconds(300);
  auto reply = send(std::move(request));
  ASSERT_FALSE(reply);
  const auto text = reply.error().report();
  // The report names the method and the URL without its query, so neither the query token nor the
  // bearer appears.
  EXPECT_EQ(text, "POST " + relay.url() + "/hang failed: receive: timed out");
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  // The request did reach the relay; it is the reply that never comes.
  EXPECT_EQ(relay.requests_to("/hang").size(), 1u);
}

TEST(HttpClient, DeadlinesRacingRepliesOnManyThreadsEndEachRequestOnce) {
  // Replies arrive about when the deadline passes, so the deadline's handler and the read's
  // completion meet on the io_context's four threads; under ThreadSanitizer this shows a
  // connection whose handlers are not kept on one strand.
  FakeRelay relay = relay_with({{"/edge", {{{"delayMs", 40}, {"text", "late"}}}}});
  constexpr int kRequests = 32;
  std::vector<std::optional<Result<Response>>> outcomes(kRequests);
  Client client;
  run_async(
      [&](asio::any_io_executor executor) -> asio::awaitable<void> {
        for (int i = 0; i < kRequests; ++i) {
          test::spawn(executor, [&, i]() -> asio::awaitable<void> {
            Request request = get(relay.url() + "/edge");
            // Deadlines of 40 to 43 ms against a 40 ms reply delay, so some requests succeed and
            // some time out.
            request.total_timeout = std::chrono::milliseconds(40 + i % 4);
            // Each coroutine writes only its own slot, so the slots need no lock.
            outcomes[i].emplace(co_await client.send(std::move(request)));
          });
        }
        co_return;
      },
      {.threads = 4});
  for (const auto& outcome : outcomes) {
    // An empty slot would mean a request never completed, neither with a reply nor with a timeout.
    ASSERT_TRUE(outcome) << "a request never ended";
    if (*outcome) {
      EXPECT_EQ((*outcome)->body, "late");
    } else {
      // A timeout may strike in any phase; the regex accepts any lower-case phase name.
      EXPECT_THAT(outcome->error().message(),
                  ::testing::MatchesRegex("GET .*/edge failed: [a-z]+: timed out"));
    }
  }
}

TEST(HttpClient, TransportFailuresNameTheRequest) {
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x failed: unsupported URL scheme \"ftp\""},
      {"http://user:pw@127.0.0.1:1/x",
       "GET http://127.0.0.1:1/x failed: credentials in the URL are not accepted"},
      {"not a url", "GET <invalid URL> failed: invalid URL: "},
      {"http://127.0.0.1:1/x?token=s",
       "GET http://127.0.0.1:1/x failed: connect: Connection refused"},
  };
  // Every message starts "METHOD URL failed:". Credentials and the query string are left out of
  // the URL, as the "pw" check and the dropped "?token=s" show.
  for (const auto& c : cases) {
    auto reply = send(get(c.url));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_THAT(reply.error().message(), ::testing::StartsWith(c.message));
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("pw")));
  }
}

TEST(HttpClient, StreamedBodyArrivesInPiecesAndIsExemptFromTheExchangeLimit) {
  const std::vector<std::string> pieces = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n",
                                           "data: 4\n\n"};
  FakeRelay relay = relay_with({{"/events",
                                 {{{"headers", {{"content-type", "text/event-stream"}}},
                                   {"chunks", pieces},
                                   {"chunkDelayMs", 150}}}}});
  Client client;
  auto outcome = run_async([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    Request request = get(relay.url() + "/events");
    // The four pieces come 150 ms apart, longer in total than this 200 ms timeout, yet the stream
    // must not fail on it.
    request.total_timeout = std::chrono::milliseconds(200);
    auto stream = co_await client.open_stream(std::move(request));
    if (!stream) co_return std::move(stream).error();
    EXPECT_EQ(stream->status().describe(), "200 OK");
    std::vector<std::string> got;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return std::move(chunk).error();
      if (!*chunk) break;
      EXPECT_FALSE((*chunk)->empty());
      got.push_back(std::move(**chunk));
    }
    // Once the end has been returned, asking again returns the end again, not an error.
    auto after = co_await stream->next_chunk();
    EXPECT_TRUE(after && !*after) << "the end is reported again";
    co_return got;
  }());
  ASSERT_TRUE(outcome) << outcome.error().message();
  std::string joined;
  for (const auto& piece : *outcome) joined += piece;
  EXPECT_EQ(joined, "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  // Two or more pieces shows that the body is handed over as it arrives, not buffered whole.
  EXPECT_GE(outcome->size(), 2u) << "pieces arrive as they are written";
}

TEST(HttpClient, StreamedBodyThatFallsSilentFailsAfterTheIdleLimit) {
  // The pieces come 3000 ms apart, ten times the 300 ms idle limit set below, so the second piece
  // is never awaited.
  FakeRelay relay =
      relay_with({{"/events", {{{"chunks", {"first", "late"}}, {"chunkDelayMs", 3000}}}}});
  Client client;
  auto outcome = run_async([&]() -> asio::awaitable<std::pair<std::string, Result<void>>> {
    Request request = get(relay.url() + "/events?token=qsecret");
    request.idle_timeout = std::chrono::milliseconds(300);
    auto stream = co_await client.open_stream(std::move(request));
    if (!stream) co_return std::pair(std::string(), Result<void>(std::move(stream).error()));
    std::string got;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return std::pair(got, Result<void>(std::move(chunk).error()));
      if (!*chunk) co_return std::pair(got, Result<void>());
      got += **chunk;
    }
  });
  EXPECT_EQ(outcome.first, "first");
  ASSERT_FALSE(outcome.second) << "the silent body must not be waited for";
  // The timeout message leaves out the query, so "qsecret" does not appear.
  EXPECT_EQ(outcome.second.error().message(),
            "GET " + relay.url() + "/events failed: receive: timed out");
}

TEST(HttpClient, StreamWithFailedStatusCanBeReadWhole) {
  FakeRelay relay = relay_with({{"/events", {{{"status", 500}, {"text", "broken"}}}}});
  Client client;
  auto outcome = run_async([&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await client.open_stream(get(relay.url() + "/events"));
    if (!stream) co_return std::move(stream).error();
    EXPECT_EQ(stream->status().describe(), "500 Internal Server Error");
    // read_rest reads the body even when the status failed, so the error text can be shown.
    co_return co_await stream->read_rest();
  }());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, "broken");
}

TEST(HttpClient, HttpsVerifiesTheChainAndTheHostName) {
  test::TestPki pki;
  test::FakeRelayOptions options;
  options.script = {{"/hello", {{{"text", "secure"}}}}};
  options.tls_cert = pki.cert;
  options.tls_key = pki.key;
  FakeRelay relay(options);
  const std::string port = std::to_string(relay.port());
  const struct {
    std::string name;
    bool trust_ca;
    std::string host;
    std::string failure;  // empty: the request succeeds
  } cases[] = {
      {"trusted authority, matching name", true, "localhost", ""},
      {"untrusted authority", false, "localhost", "unable to get local issuer certificate"},
      {"trusted authority, other host name", true, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Points SSL_CERT_FILE at the test authority, or unsets it when nullopt, for this case only.
    test::ScopedEnv trust("SSL_CERT_FILE",
                          c.trust_ca ? std::optional(pki.ca.string()) : std::nullopt);
    auto reply = send(get("https://" + c.host + ":" + port + "/hello"));
    if (c.failure.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->body, "secure");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().message(), HasSubstr("TLS handshake: certificate verify failed"));
      EXPECT_THAT(reply.error().message(), HasSubstr(c.failure));
    }
  }
  // Of the three cases, only the trusted one with a matching name completed a request.
  EXPECT_EQ(relay.requests_to("/hello").size(), 1u) << "only the verified connection got through";
}

TEST(HttpClient, HttpsStreamOutlivesItsClient) {
  test::TestPki pki;
  test::FakeRelayOptions options;
  options.script = {{"/events", {{{"chunks", {"one ", "two"}}, {"chunkDelayMs", 50}}}}};
  options.tls_cert = pki.cert;
  options.tls_key = pki.key;
  FakeRelay relay(options);
  test::ScopedEnv trust("SSL_CERT_FILE", pki.ca.string());
  auto body = run_async([&]() -> asio::awaitable<Result<std::string>> {
    auto client = std::make_unique<Client>();
    auto stream = co_await client->open_stream(
        get("https://localhost:" + std::to_string(relay.port()) + "/events"));
    // The Client is destroyed before the body is read, so the stream must hold everything it needs
    // itself.
    client.reset();
    if (!stream) co_return std::move(stream).error();
    co_return co_await stream->read_rest();
  }());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "one two");
}

TEST(HttpClient, ReusedConnectionCarriesLaterRequestsAndOneClosedUnderneathIsReplacedOnce) {
  // The second request is met with a closed connection instead of an answer.
  FakeRelay relay = relay_with(
      {{"/r", {{{"text", "1"}}, {{"destroy", true}}, {{"text", "3"}}, {{"text", "4"}}}}});
  // The kept connection belongs to the io_context it was made on: one serves all three.
  auto bodies = run_async([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    // Connections::Reused keeps one connection for later requests on this io_context.
    Client client(Connections::Reused);
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto reply = co_await client.send(get(relay.url() + "/r"));
      if (!reply) co_return std::move(reply).error();
      out.push_back(reply->body);
    }
    co_return out;
  }());
  ASSERT_TRUE(bodies) << bodies.error().message();
  EXPECT_EQ(*bodies, (std::vector<std::string>{"1", "3", "4"}));
  std::vector<int> ports;
  // remotePort is the client's port as the relay saw it; equal ports mean the same connection.
  for (const auto& r : relay.requests_to("/r")) ports.push_back(r["remotePort"].get<int>());
  // Four requests for three bodies: the one met by "destroy" was sent once more, over a fresh
  // connection.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[1], ports[0]) << "the second request went over the kept connection";
  EXPECT_NE(ports[2], ports[1]) << "and was sent again over a fresh one";
  EXPECT_EQ(ports[3], ports[2]);
}

TEST(HttpClient, PerRequestConnectionsAreNeitherKeptNorRetried) {
  FakeRelay relay = relay_with({{"/r", {{{"text", "1"}}, {{"destroy", true}}, {{"text", "3"}}}}});
  Client client;
  // The same Client is used in two separate run_async calls; in its default mode nothing is
  // carried between them.
  auto first = run_async(client.send(get(relay.url() + "/r")));
  ASSERT_TRUE(first) << first.error().message();
  auto second = run_async(client.send(get(relay.url() + "/r")));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("failed: receive: "));
  const auto seen = relay.requests_to("/r");
  ASSERT_EQ(seen.size(), 2u);
  // Different ports show that each request opened its own connection.
  EXPECT_NE(seen[0]["remotePort"], seen[1]["remotePort"]);
}

}  // namespace
}  // namespace zorvane::runtime::net
