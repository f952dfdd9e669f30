/*
 * Table-driven unit tests for the pure helpers that build the server's base URL, launch command,
 * credentials, restart back-off and request paths, build message and permission bodies, and read
 * session ids, listings and turn errors out of JSON replies. Each test feeds literal inputs and
 * compares them with exact expected values, and no test starts a server or opens a connection. The
 * cases fix the helpers' edge rules: trimming, defaults, which setting wins over another, and
 * turning any unrecognised permission answer into a refusal.
 */
#include "provider/opencode/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "provider/opencode/client/server_process.hpp"
#include "provider/opencode/config.hpp"

namespace zorvane::provider::opencode {
namespace {

using namespace std::chrono_literals;

TEST(OpenCodeSettings, BaseUrlFromAttachUrlOrHostAndPort) {
  struct Case {
    OpenCodeSettings settings;
    const char* url;
  };
  // Starts from default settings and applies one change, so each case differs from the defaults
  // only where its lambda says.
  auto with = [](auto set) {
    OpenCodeSettings s;
    set(s);
    return s;
  };
  const Case cases[] = {
      {with([](auto&) {}), "http://127.0.0.1:4096"},
      {with([](auto& s) { s.host = "0.0.0.0"; }), "http://0.0.0.0:4096"},
      {with([](auto& s) { s.port = 5001; }), "http://127.0.0.1:5001"},
      {with([](auto& s) { s.attach_url = " 127.0.0.1:5000/ "; }), "http://127.0.0.1:5000"},
      {with([](auto& s) { s.attach_url = "https://box.example//"; }), "https://box.example"},
      {with([](auto& s) {
         // With both set, port 9 has no effect: the attach URL wins and keeps its path, minus the
         // trailing slash.
         s.attach_url = "http://h:1/base/";
         s.port = 9;
       }),
       "http://h:1/base"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_base_url(c.settings), c.url);
}

// "--port" is always passed, 4096 by default, while "--hostname" appears only when a host is set.
// Credentials go through the environment, never the arguments, and the username variable is added
// only when one is configured.
TEST(OpenCodeSettings, ServerAlwaysGetsItsPortAndItsCredentialsFromTheEnvironment) {
  OpenCodeSettings plain;
  plain.bin = "/opt/oc";
  // The second argument is the password written into the child's environment; the settings
  // themselves carry none here.
  const runtime::ProcessCommand bare = server_command(plain, "made-for-this-start");
  EXPECT_EQ(bare.program, "/opt/oc");
  EXPECT_EQ(bare.args, (std::vector<std::string>{"serve", "--port", "4096"}));
  EXPECT_EQ(bare.env, (std::vector<std::pair<std::string, std::string>>{
                          {"OPENCODE_SERVER_PASSWORD", "made-for-this-start"}}));
  EXPECT_EQ(bare.stdout_mode, runtime::Stdio::Null);
  EXPECT_EQ(bare.stderr_mode, runtime::Stdio::Null);
  // No password in the settings means no basic-auth pair, even though the spawned server was given
  // one.
  EXPECT_FALSE(basic_auth(plain));

  OpenCodeSettings full = plain;
  full.host = "0.0.0.0";
  full.port = 4100;
  full.username = "me";
  full.password = "s3cret";
  const runtime::ProcessCommand configured = server_command(full, *full.password);
  EXPECT_EQ(configured.args,
            (std::vector<std::string>{"serve", "--hostname", "0.0.0.0", "--port", "4100"}));
  EXPECT_EQ(configured.env,
            (std::vector<std::pair<std::string, std::string>>{
                {"OPENCODE_SERVER_PASSWORD", "s3cret"}, {"OPENCODE_SERVER_USERNAME", "me"}}));
  EXPECT_EQ(basic_auth(full), (std::pair<std::string, std::string>("me", "s3cret")));

  OpenCodeSettings password_only = plain;
  password_only.password = "pw";
  // A password without a username authenticates as "opencode".
  EXPECT_EQ(basic_auth(password_only), (std::pair<std::string, std::string>("opencode", "pw")));
}

// Asserted first because the generator returns an optional that may be empty. Each value must be
// 64 lowercase hex characters and must differ between calls.
TEST(OpenCodeSettings, EachStartedServerGetsAPasswordOfItsOwn) {
  auto first = new_server_password();
  auto second = new_server_password();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  EXPECT_NE(*first, *second);
}

// restart_delay drops starts older than ten minutes from the deque in place. It refuses (nullopt)
// once five starts remain in the window; otherwise it doubles the first delay per earlier start: 1
// start gives 1000 ms, 2 give 2000 ms, 4 give 8000 ms, and an emptied deque still gives 1000 ms.
TEST(OpenCodeServer, AServerIsStartedAgainAfterAGrowingWaitFiveTimesInTenMinutesAtMost) {
  using Clock = std::chrono::steady_clock;
  // The epoch of a default time point; only the offsets from it matter.
  const Clock::time_point t0{};
  const std::chrono::milliseconds first(1000);
  struct Case {
    const char* what;
    std::vector<std::chrono::seconds> starts;  // after t0
    std::chrono::seconds now;
    std::optional<std::chrono::milliseconds> delay;
    std::size_t kept;  // starts left in the window
  };
  const Case cases[] = {
      {"after the first start", {0s}, 5s, 1000ms, 1},
      {"after the second", {0s, 2s}, 5s, 2000ms, 2},
      {"after the fourth", {0s, 2s, 5s, 10s}, 20s, 8000ms, 4},
      {"after the fifth", {0s, 2s, 5s, 10s, 19s}, 30s, std::nullopt, 5},
      {"starts older than ten minutes do not count", {0s, 2s, 5s, 10s, 19s}, 608s, 2000ms, 2},
      {"a server that ran longer than the window", {0s}, 700s, 1000ms, 0},
  };
  for (const Case& c : cases) {
    std::deque<Clock::time_point> starts;
    for (auto at : c.starts) starts.push_back(t0 + at);
    // The deque is checked after the call because pruning is part of the contract. At 608 s the
    // starts at 0, 2 and 5 s fall out, leaving 2 and a 2000 ms delay.
    EXPECT_EQ(restart_delay(starts, t0 + c.now, first), c.delay) << c.what;
    EXPECT_EQ(starts.size(), c.kept) << c.what;
  }
}

// Slash, space, '?' and '#' are all escaped, so an identifier can never add a path segment or a
// query. UTF-8 bytes are escaped in uppercase hex (é is C3 A9). A suffix passed as the second
// argument is appended unescaped.
TEST(OpenCodePaths, IdentifiersAreOnePercentEncodedSegmentEach) {
  EXPECT_EQ(session_path("ses_1"), "/session/ses_1");
  EXPECT_EQ(session_path("a/b c", "/message"), "/session/a%2Fb%20c/message");
  EXPECT_EQ(session_path("../x?y#z"), "/session/..%2Fx%3Fy%23z");
  EXPECT_EQ(session_path("é"), "/session/%C3%A9");
  EXPECT_EQ(permission_path("s/1", "p?2"), "/session/s%2F1/permissions/p%3F2");
}

// A bare string is the id itself. In an object, "sessionID" beats "sessionId", which beats "id",
// and keys whose value is not a string are skipped. An object with "type": "session" yields no id,
// and null or an array gives none.
TEST(OpenCodeReplies, SessionIdsAndListings) {
  struct Case {
    Json value;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"ses_1", "ses_1"},
      {{{"sessionID", "a"}, {"sessionId", "b"}, {"id", "c"}}, "a"},
      {{{"sessionId", "b"}, {"id", "c"}}, "b"},
      {{{"id", "c"}}, "c"},
      {{{"id", "c"}, {"type", "session"}}, std::nullopt},
      {{{"sessionID", 7}, {"id", "c"}}, "c"},
      {{{"id", 7}}, std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_session_id(c.value), c.id) << c.value.dump();

  // A listing is accepted as a bare array or nested under "sessions" or "items". Any non-array
  // yields an empty list rather than an error.
  const Json sessions = {{{"id", "a"}}, {{"id", "b"}}};
  EXPECT_EQ(extract_session_list(sessions).size(), 2u);
  EXPECT_EQ(extract_session_list({{"sessions", sessions}}).size(), 2u);
  EXPECT_EQ(extract_session_list({{"items", sessions}}).size(), 2u);
  EXPECT_TRUE(extract_session_list({{"sessions", "no"}}).empty());
  EXPECT_TRUE(extract_session_list("text").empty());
}

// Only parts typed exactly "text" (lowercase) whose text is a non-blank string survive. Their text
// is kept untrimmed, so " hi " and embedded newlines pass through. Input that is not an array
// gives an empty array.
TEST(OpenCodeMessages, PartsModelAndAgent) {
  const Json input = {{{"type", "image"}},
                      {{"type", "text"}, {"text", " hi "}},
                      {{"type", "text"}, {"text", "   "}},
                      {{"type", "text"}, {"text", 3}},
                      {{"type", "TEXT"}, {"text", "no"}},
                      {{"type", "text"}, {"text", "two\nlines"}}};
  EXPECT_EQ(build_parts(input), Json::parse(R"([{"type":"text","text":" hi "},
                                                {"type":"text","text":"two\nlines"}])"));
  EXPECT_EQ(build_parts("text"), Json::array());

  struct Case {
    const char* text;
    std::optional<Json> model;
  };
  // Input is trimmed first. A JSON object is taken whole, extra keys included, while "[1]" is not
  // an object and becomes a plain model id. In "acme:big/mini" the split falls at the ':' and the
  // rest, slash included, is the model id. A leading '/' gives an empty provider.
  const Case cases[] = {
      {"acme/big", Json{{"providerID", "acme"}, {"modelID", "big"}}},
      {" acme:big/mini ", Json{{"providerID", "acme"}, {"modelID", "big/mini"}}},
      {"solo", Json{{"modelID", "solo"}}},
      {R"( {"providerID":"p","modelID":"m","x":1} )",
       Json{{"providerID", "p"}, {"modelID", "m"}, {"x", 1}}},
      {"[1]", Json{{"modelID", "[1]"}}},
      {"/m", Json{{"providerID", ""}, {"modelID", "m"}}},
      {"  ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_model_value(c.text), c.model) << c.text;

  const Json parts = build_parts(input);
  // Agent and model keys appear only when given. The Json comparison ignores key order, so the
  // expected object's order is irrelevant.
  EXPECT_EQ(message_body(parts, std::nullopt, std::nullopt), Json({{"parts", parts}}));
  EXPECT_EQ(message_body(parts, "acme/big", "plan"),
            Json({{"agent", "plan"},
                  {"model", {{"modelID", "big"}, {"providerID", "acme"}}},
                  {"parts", parts}}));
  EXPECT_EQ(message_body(parts, " ", std::nullopt), Json({{"parts", parts}}))
      << "a blank model sends none";
}

// Decisions are trimmed and matched case-insensitively ("Allow" works). accept/allow map to "once"
// and acceptForSession to "always", and a ready "response" is passed through. Everything else,
// including empty, null, error replies and unknown words, becomes "reject". acceptSettings is
// forwarded as "remember".
TEST(OpenCodePermissions, AnswersAreReadDenyByDefault) {
  struct Case {
    Json answer;
    Json body;
  };
  const Case cases[] = {
      {{{"decision", " Allow "}}, {{"response", "once"}}},
      {{{"decision", "accept"}}, {{"response", "once"}}},
      {{{"decision", "acceptForSession"}}, {{"response", "always"}}},
      {{{"response", "always"}}, {{"response", "always"}}},
      {{{"decision", "decline"}}, {{"response", "reject"}}},
      {{{"decision", "cancel"}}, {{"response", "reject"}}},
      {{{"decision", "maybe"}}, {{"response", "reject"}}},
      {{{"decision", ""}}, {{"response", "reject"}}},
      {Json(nullptr), {{"response", "reject"}}},
      {Json::object(), {{"response", "reject"}}},
      {{{"error", {{"message", "boom"}}}}, {{"response", "reject"}}},
      {{{"decision", "accept"}, {"acceptSettings", {{"x", 1}}}},
       {{"remember", {{"x", 1}}}, {"response", "once"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_reply_body(c.answer), c.body) << c.answer.dump();
}

// Under info.error, data.message is preferred, then message, then name. A string error is used as
// is, and an object with none of these is reported as its JSON dump. A null or absent error means
// the turn did not fail.
TEST(OpenCodeReplies, FailedTurnsAndStatusTexts) {
  struct Case {
    Json reply;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {Json::parse(R"({"info":{"error":{"name":"APIError","data":{"message":"bad model"}}}})"),
       "bad model"},
      {Json::parse(R"({"info":{"error":{"name":"X","message":"plain"}}})"), "plain"},
      {Json::parse(R"({"info":{"error":{"name":"MessageAbortedError","data":{}}}})"),
       "MessageAbortedError"},
      {Json::parse(R"({"info":{"error":"text"}})"), "text"},
      {Json::parse(R"({"info":{"error":{"code":3}}})"), R"({"code":3})"},
      {Json::parse(R"({"info":{"error":null},"parts":[]})"), std::nullopt},
      {Json::parse(R"({"info":{"finish":"stop"},"parts":[]})"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_error(c.reply), c.error) << c.reply.dump();

  // Codes render as the number plus the reason phrase; an unassigned code gets a fixed placeholder
  // phrase instead of failing.
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
}

}  // namespace
}  // namespace zorvane::provider::opencode
