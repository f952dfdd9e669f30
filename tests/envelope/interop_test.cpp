// The C++ codec against two independent implementations talked to through a real node process
// and its standard input and output: the node:crypto one in tests/fakes/envelope and the web
// console's WebCrypto module (web/js/envelope.js, through tests/web/envelope_cli.mjs).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "envelope/base64.hpp"
#include "envelope/seal.hpp"
#include "tests/support/process.hpp"

namespace zorvane::envelope {
namespace {

using nlohmann::json;

// Holds multibyte UTF-8, spaces and double quotes, so the JSON request to node and the raw string
// given to derive_key must reach both codecs as the same bytes.
const std::string kPairingKey = "ペアリング-key \"7\"";

/// The other codec under test: a script of the source tree speaking the line protocol of
/// tests/fakes/envelope/cli.js.
class EnvelopeInteropTest : public ::testing::TestWithParam<const char*> {
 protected:
  /// Sends one request per line to the codec and returns its answers in order.
  std::vector<json> ask_node(const std::vector<json>& requests) const;
};

// Starts one node process per call, writes every request at once, then reads each output line as
// one answer, so answer i belongs to request i by position. Failures are EXPECTs, so callers still
// get a vector of the request count.
std::vector<json> EnvelopeInteropTest::ask_node(const std::vector<json>& requests) const {
  test::Command command;
  command.argv = {"node", std::string(ZV_SOURCE_DIR "/") + GetParam()};
  // dump() without indent writes one line and escapes control characters in strings, so even the
  // control-byte case takes exactly one input line.
  for (const auto& request : requests) command.stdin_data += request.dump() + "\n";
  const test::Outcome outcome = test::run(command);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  std::vector<json> answers;
  std::istringstream lines(outcome.out);
  // json::parse throws on a line that is not JSON, which fails the test.
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  EXPECT_EQ(answers.size(), requests.size()) << outcome.err;
  // Pads missing answers with null json and drops extra ones, so indexing by request position
  // stays in bounds.
  answers.resize(requests.size());
  return answers;
}

// Writes absent ids as explicit null, the shape node reports back under "routing".
json routing_json(const RoutingHint& routing) {
  return {{"scope", routing.scope},
          {"sessionId", routing.session_id ? json(*routing.session_id) : json(nullptr)},
          {"machineId", routing.machine_id ? json(*routing.machine_id) : json(nullptr)}};
}

// Lowercase, high nibble first; byte 0xA7 becomes "a7". Iterating as unsigned char keeps bytes
// above 0x7F from sign-extending into negative shifts.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// One test vector sealed or opened by both codecs; a v other than kEnvelopeVersion is sealed by
// hand in cpp_seal.
struct Case {
  const char* name;
  std::uint8_t v;
  std::string event;
  RoutingHint routing;
  json value;
  bool omit_absent = false;  ///< The wire text leaves out absent ids instead of writing null.
};

std::vector<Case> cases() {
  std::string controls;
  for (int b = 1; b < 0x20; ++b) controls += static_cast<char>(b);
  // controls now holds bytes 0x01 to 0x1F, then DEL and '/', all characters a JSON writer may
  // escape differently; byte 0 is left out.
  controls += "\x7F/";
  // The null and omitted cases differ only in omit_absent, so wire text with null ids and without
  // them must give the same routing. The large value passes 65536 bytes and ends in a multibyte
  // character.
  return {
      {"provider event",
       1,
       "codex",
       {"session", "thread-1", std::nullopt},
       {{"kind", "notify"},
        {"payload", {{"method", "turn/started"}, {"params", {{"turnId", "t"}}}}}}},
      {"japanese machine id",
       1,
       "codex",
       {"machine", std::nullopt, "開発マシン-1"},
       {{"text", "こんにちは世界"}}},
      {"quotes and backslashes",
       1,
       "rpc",
       {"session", "a\"b\\c\"", std::nullopt},
       {{"id", 7}, {"result", {{"q", "\"\\"}}}}},
      {"control bytes",
       1,
       "ev" + controls,
       {"user" + controls, controls, controls},
       json::array({controls, nullptr})},
      {"version 2", 2, "codex", {"session", "thread-2", std::nullopt}, "v2"},
      {"version 255", 255, "x", {"user", std::nullopt, std::nullopt}, 3.25},
      {"session id null", 1, "rpc", {"user", std::nullopt, std::nullopt}, {{"id", 0}}},
      {"session id omitted", 1, "rpc", {"user", std::nullopt, std::nullopt}, {{"id", 0}}, true},
      {"large value",
       1,
       "codex",
       {"session", "t", std::nullopt},
       {{"delta", std::string(70000, 'z') + "終"}}},
  };
}

/// The envelope text as a sender writing `header` would produce it.
std::string cpp_seal(const EnvelopeCipher& cipher, const Case& c) {
  // encrypt_value takes no version, so only the current version goes through it; other versions
  // are assembled below.
  if (c.v == kEnvelopeVersion) {
    auto text = encrypt_value(cipher, c.event, c.routing, c.value);
    EXPECT_TRUE(text.ok());
    // On failure an empty envelope is sent, so the check fails on node's answer instead of
    // dereferencing an error.
    std::string out = text.ok() ? *text : "";
    if (c.omit_absent) {
      // Erases the null members after sealing and leaves the payload untouched;
      // NodeOpensWhatCppSealed expects this to open, so the opener must treat a missing id like
      // null.
      for (const std::string member : {",\"sessionId\":null", ",\"machineId\":null"}) {
        const auto at = out.find(member);
        if (at != std::string::npos) out.erase(at, member.size());
      }
    }
    return out;
  }
  const EnvelopeHeader header{c.v, c.event, c.routing};
  std::string text = associated_data(header);
  std::string sealed;
  // The plaintext is the compact dump of the value and the header text is the associated data.
  EXPECT_TRUE(cipher.seal(c.value.dump(), text, sealed).ok());
  // The associated data is the envelope object without its payload; dropping its closing brace
  // lets the payload member be appended and the object closed again.
  text.pop_back();
  return text + ",\"payload\":\"" + encode_base64(sealed) + "\"}";
}

TEST_P(EnvelopeInteropTest, CppOpensWhatNodeSealed) {
  const auto all = cases();
  std::vector<json> requests;
  for (const auto& c : all) {
    requests.push_back({{"op", "seal"},
                        {"key", kPairingKey},
                        {"event", c.event},
                        {"routing", routing_json(c.routing)},
                        {"value", c.value},
                        {"v", c.v},
                        {"omitAbsent", c.omit_absent}});
  }
  const auto answers = ask_node(requests);
  const EnvelopeCipher cipher(derive_key(kPairingKey));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    // A missing "envelope" member gives "", which then fails parse_envelope with its message.
    const std::string text = answers[i].value("envelope", "");
    // The text must contain "sessionId" exactly when ids were not omitted.
    EXPECT_EQ(text.find("sessionId") == std::string::npos, c.omit_absent) << c.name;
    auto envelope = parse_envelope(text);
    ASSERT_TRUE(envelope.ok()) << c.name << ": " << envelope.error().message();
    EXPECT_EQ(envelope->v, c.v) << c.name;
    EXPECT_EQ(envelope->event, c.event) << c.name;
    EXPECT_EQ(envelope->routing, c.routing) << c.name;
    auto value = decrypt_value(cipher, *envelope);
    ASSERT_TRUE(value.ok()) << c.name << ": " << value.error().message();
    EXPECT_EQ(*value, c.value) << c.name;
  }
}

TEST_P(EnvelopeInteropTest, NodeOpensWhatCppSealed) {
  const auto all = cases();
  const EnvelopeCipher cipher(derive_key(kPairingKey));
  std::vector<json> requests;
  for (const auto& c : all) {
    requests.push_back({{"op", "open"}, {"key", kPairingKey}, {"envelope", cpp_seal(cipher, c)}});
  }
  // A different key must not open.
  requests.push_back(
      {{"op", "open"}, {"key", kPairingKey + " "}, {"envelope", cpp_seal(cipher, all[0])}});
  const auto answers = ask_node(requests);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const json& a = answers[i];
    // ASSERT stops at the first case node could not open, since the remaining fields would be
    // missing.
    ASSERT_EQ(a.value("ok", false), true) << c.name << ": " << a.dump();
    EXPECT_EQ(a["v"], c.v) << c.name;
    EXPECT_EQ(a["event"], c.event) << c.name;
    EXPECT_EQ(a["routing"], routing_json(c.routing)) << c.name;
    EXPECT_EQ(a["value"], c.value) << c.name;
  }
  // The extra wrong-key request is last, so its answer is last.
  EXPECT_EQ(answers.back(), json({{"ok", false}, {"error", "payload authentication failed"}}));
}

TEST_P(EnvelopeInteropTest, AssociatedDataAndKeysMatchByteForByte) {
  std::string every_ascii;
  // Every ASCII byte from 0x00 to 0x7F, NUL included.
  for (int b = 0; b < 0x80; ++b) every_ascii += static_cast<char>(b);
  // Covers a high version, an emoji, a quote and backslash in an id, and version 0 with every
  // string empty but present rather than null.
  const EnvelopeHeader headers[] = {
      {1, every_ascii, {every_ascii, every_ascii, std::nullopt}},
      {200, "日本語 \xF0\x9F\x98\x80", {"machine", std::nullopt, "é\"\\"}},
      {0, "", {"", "", ""}},
  };
  const std::string keys[] = {"a", "", " padded ", "ペアリング", std::string(1000, 'k')};

  std::vector<json> requests;
  for (const auto& h : headers) {
    requests.push_back(
        {{"op", "header"}, {"v", h.v}, {"event", h.event}, {"routing", routing_json(h.routing)}});
  }
  for (const auto& k : keys) requests.push_back({{"op", "key"}, {"key", k}});
  const auto answers = ask_node(requests);

  // Answers come headers first, then keys, in the order the requests were pushed; i walks both
  // loops.
  std::size_t i = 0;
  for (const auto& h : headers) {
    EXPECT_EQ(answers[i++]["hex"], hex(associated_data(h))) << associated_data(h);
  }
  for (const auto& k : keys) {
    const EnvelopeKey key = derive_key(k);
    // The key's bytes are viewed as chars so hex can print them for comparison with node's "hex".
    EXPECT_EQ(answers[i++]["hex"],
              hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())))
        << k;
  }
}

TEST_P(EnvelopeInteropTest, BothSidesRejectBrokenEnvelopesWithTheSameFixedTexts) {
  const EnvelopeCipher cipher(derive_key(kPairingKey));
  // Only the scope is given; both ids are absent.
  const std::string routing = R"("routing":{"scope":"user"})";
  const std::string sealed =
      *encrypt_value(cipher, "rpc", {"user", std::nullopt, std::nullopt}, json{{"id", 1}});
  std::string tampered = sealed;
  // Changes the event after sealing while the payload stays, so the associated data no longer
  // matches and authentication fails.
  tampered.replace(tampered.find("\"rpc\""), 5, "\"rpC\"");
  std::string v2 = sealed;
  // The version is bound into the associated data, so changing it gives an authentication failure,
  // not a version error.
  v2.replace(v2.find("\"v\":1"), 5, "\"v\":2");

  // Sixteen 'A's decode to 12 bytes and are reported too short; thirty-six decode to 27 bytes and
  // reach authentication.
  const std::pair<std::string, std::string> texts[] = {
      {R"({"v":0,"event":"rpc",)" + routing + R"(,"payload":""})", "invalid envelope version"},
      {R"({"v":1,"event":"rpc",)" + routing + R"(,"payload":""})", "missing payload"},
      {R"({"v":1,"event":"rpc",)" + routing + R"(,"payload":"AAAAAAAAAAAAAAAA"})",
       "payload too short"},
      {R"({"v":1,"event":"rpc",)" + routing + R"(,"payload":")" + std::string(36, 'A') + "\"}",
       "payload authentication failed"},
      {tampered, "payload authentication failed"},
      {v2, "payload authentication failed"},
  };
  std::vector<json> requests;
  for (const auto& [text, error] : texts) {
    requests.push_back({{"op", "open"}, {"key", kPairingKey}, {"envelope", text}});
  }
  const auto answers = ask_node(requests);
  std::size_t i = 0;
  for (const auto& [text, error] : texts) {
    EXPECT_EQ(answers[i++], json({{"ok", false}, {"error", error}})) << text;
    auto envelope = parse_envelope(text);
    // Takes the parse error if parsing fails, else the decrypt error; "opened" matches no expected
    // text, so an accepted envelope fails the check.
    const std::string cpp_error = !envelope ? envelope.error().message() : [&] {
      auto v = decrypt_value(cipher, *envelope);
      return v ? std::string("opened") : v.error().message();
    }();
    EXPECT_EQ(cpp_error, error) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EnvelopeInteropTest,
                         ::testing::Values("tests/fakes/envelope/cli.js",
                                           "tests/web/envelope_cli.mjs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Index 0 and 1 follow the order of the Values list, so the names must
                           // move with it.
                           return std::string(info.index == 0 ? "NodeCrypto" : "WebConsole");
                         });

}  // namespace
}  // namespace zorvane::envelope
