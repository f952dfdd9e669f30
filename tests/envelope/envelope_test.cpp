/*
 * Tests the relay envelope: a JSON object holding a version v, an event, a routing hint and a
 * base64 payload. encrypt_value writes the value as compact JSON with sorted keys, seals it with
 * associated_data of the header, and writes the envelope text. parse_envelope reads that text into
 * a RelayEnvelope with type and fixed-value checks. decrypt_value decodes the payload, opens it
 * against associated data rebuilt from the parsed header, and parses the plaintext as JSON. Tests
 * pin the exact associated-data bytes, the wire format, parser errors, tamper detection and use of
 * one cipher from many threads.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "envelope/base64.hpp"
#include "envelope/seal.hpp"

namespace zorvane::envelope {
namespace {

using nlohmann::json;

// The single message for every authentication failure, the same text the cipher itself reports.
constexpr std::string_view kAuthFailed = "payload authentication failed";

// One function-local static cipher shared by every test, built on first use, so text sealed in one
// place opens with the same key elsewhere.
const EnvelopeCipher& test_cipher() {
  static const EnvelopeCipher cipher(derive_key("pairing-key"));
  return cipher;
}

// Parses and then decrypts; a parse error is returned unchanged, so the caller sees the first
// stage that failed.
Result<json> open_text(const EnvelopeCipher& cipher, std::string_view text) {
  auto envelope = parse_envelope(text);
  if (!envelope) return std::move(envelope).error();
  return decrypt_value(cipher, *envelope);
}

// Records a test failure and returns an empty string when sealing fails, so callers never
// dereference an error result.
std::string seal_text(std::string_view event, const RoutingHint& routing, const json& value) {
  auto text = encrypt_value(test_cipher(), event, routing, value);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

/// An envelope sealed by hand under any header, as another sender would make it.
RelayEnvelope seal_with_header(const EnvelopeHeader& header, std::string_view plaintext) {
  // Unlike encrypt_value, this takes any plaintext bytes and any header, including versions other
  // than 1; the envelope copies the same header that made the associated data, so it opens unless
  // a test changes it.
  std::string sealed;
  EXPECT_TRUE(test_cipher().seal(plaintext, associated_data(header), sealed).ok());
  return RelayEnvelope{header.v, header.event, header.routing, encode_base64(sealed)};
}

// --- Associated data ---------------------------------------------------------------------

TEST(AssociatedDataTest, WritesTheHeaderCompactlyInFixedOrder) {
  struct Case {
    std::uint8_t v;
    const char* event;
    const char* scope;
    const char* session_id;  ///< nullptr: absent.
    const char* machine_id;  ///< nullptr: absent.
    const char* expected;
  };
  // Absent ids are written as null, not left out; keys always appear as v, event, routing, then
  // scope, sessionId, machineId. v is written in plain decimal for 0, 9, 10 and 255.
  const Case cases[] = {
      {1, "codex", "session", "thread-1", nullptr,
       R"({"v":1,"event":"codex","routing":{"scope":"session","sessionId":"thread-1","machineId":null}})"},
      {1, "rpc", "machine", nullptr, "m-1",
       R"({"v":1,"event":"rpc","routing":{"scope":"machine","sessionId":null,"machineId":"m-1"}})"},
      {0, "", "", "", "",
       R"({"v":0,"event":"","routing":{"scope":"","sessionId":"","machineId":""}})"},
      {9, "e", "user", nullptr, nullptr,
       R"({"v":9,"event":"e","routing":{"scope":"user","sessionId":null,"machineId":null}})"},
      {10, "e", "user", nullptr, nullptr,
       R"({"v":10,"event":"e","routing":{"scope":"user","sessionId":null,"machineId":null}})"},
      {255, "e", "user", nullptr, nullptr,
       R"({"v":255,"event":"e","routing":{"scope":"user","sessionId":null,"machineId":null}})"},
  };
  // Turns a null C string into std::nullopt, so a case can tell an absent id from an empty one, as
  // in the third case.
  auto optional = [](const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
  };
  for (const auto& c : cases) {
    const EnvelopeHeader header{
        c.v, c.event, {c.scope, optional(c.session_id), optional(c.machine_id)}};
    EXPECT_EQ(associated_data(header), c.expected);
  }
}

TEST(AssociatedDataTest, EscapesQuoteBackslashAndControlBytesOnly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\\\"", R"("\\\"")"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8),
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007")"},
      {"\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", R"("\b\t\n\u000b\f\r\u000e\u000f")"},
      {"\x10\x11\x12\x13\x14\x15\x16\x17", R"("\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017")"},
      {"\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F", R"("\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
      {"\x7F", "\"\x7F\""},              // DEL copied unchanged
      {"a/b", R"("a/b")"},               // solidus not escaped
      {"日本の機械", "\"日本の機械\""},  // non-ASCII copied as UTF-8 bytes
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {" ~", R"(" ~")"},
  };
  for (const auto& c : cases) {
    // The same text fills all four string fields, so any field escaped differently breaks the
    // single expected string.
    const EnvelopeHeader header{1, c.text, {c.text, c.text, c.text}};
    const std::string expected = R"({"v":1,"event":)" + c.written + R"(,"routing":{"scope":)" +
                                 c.written + R"(,"sessionId":)" + c.written + R"(,"machineId":)" +
                                 c.written + "}}";
    EXPECT_EQ(associated_data(header), expected) << c.written;
  }
}

// --- Sealing ------------------------------------------------------------------------------

TEST(EncryptValueTest, WritesTheWireFormatAndSealsTheCompactSortedValue) {
  // The quotes inside the session id check that the header on the wire is escaped.
  const RoutingHint routing{"session", "thread-\"1\"", std::nullopt};
  // Keys out of order and spaced input, so the plaintext check below shows both sorting and
  // compaction.
  const json value = json::parse(R"({"b": [1, 2], "a": {"y": null, "x": "日本"}})");
  const std::string text = seal_text("codex", routing, value);

  const std::string header =
      R"({"v":1,"event":"codex","routing":{"scope":"session","sessionId":"thread-\"1\"","machineId":null})";
  const std::string prefix = header + R"(,"payload":")";
  // The envelope is the header members followed by the payload member last, with no spaces; the
  // payload is the text between this prefix and the closing quote and brace.
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  ASSERT_EQ(text.substr(text.size() - 2), "\"}");
  const std::string payload = text.substr(prefix.size(), text.size() - prefix.size() - 2);

  const std::string plaintext = R"({"a":{"x":"日本","y":null},"b":[1,2]})";
  auto sealed = decode_base64(payload);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // GCM adds no padding, so the decoded payload is exactly nonce + plaintext + tag.
  ASSERT_EQ(sealed->size(), kNonceSize + plaintext.size() + kTagSize);
  // The associated data is the envelope text without its payload member.
  auto opened = test_cipher().open(*sealed, header + "}");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);
}

TEST(EncryptValueTest, RoundTripsValuesOfEveryTypeUnderAnyHeader) {
  const std::pair<std::string, RoutingHint> headers[] = {
      {"codex", {"session", "thr-1", std::nullopt}},
      {"rpc", {"machine", std::nullopt, "マシン\"1\""}},
      {"ev\x01\x1F\x7F\\", {"user", std::nullopt, std::nullopt}},
      {"", {"", "", ""}},
  };
  // Includes the largest uint64, a string with an embedded NUL, and a nested control character,
  // each of which must survive writing and parsing exactly.
  const json values[] = {
      nullptr,
      true,
      0,
      -5,
      1.5,
      18446744073709551615ULL,
      "",
      std::string("日本\0x", 8),
      json::array(),
      json::object(),
      json::parse(R"({"kind":"notify","payload":{"method":"m","params":[1,{"a":"\u001f"}]}})"),
  };
  for (const auto& [event, routing] : headers) {
    for (const auto& value : values) {
      const std::string text = seal_text(event, routing, value);
      auto envelope = parse_envelope(text);
      ASSERT_TRUE(envelope.ok()) << envelope.error().message();
      // parse_envelope returns the header exactly as sealed, with version 1, absent ids and
      // control bytes in the event intact.
      EXPECT_EQ(*envelope, (RelayEnvelope{1, event, routing, envelope->payload}));
      auto opened = decrypt_value(test_cipher(), *envelope);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(*opened, value) << value.dump();
    }
  }
}

TEST(EncryptValueTest, SealingTheSameValueTwiceGivesDifferentNonces) {
  const RoutingHint routing{"user", std::nullopt, std::nullopt};
  const std::string first = seal_text("rpc", routing, {{"id", 1}});
  const std::string second = seal_text("rpc", routing, {{"id", 1}});
  auto a = parse_envelope(first);
  auto b = parse_envelope(second);
  ASSERT_TRUE(a.ok() && b.ok());
  // A fresh nonce per seal makes the payloads differ for the same value and header, yet both open
  // to the same value.
  ASSERT_NE(a->payload, b->payload);
  EXPECT_NE(decode_base64(a->payload)->substr(0, kNonceSize),
            decode_base64(b->payload)->substr(0, kNonceSize));
  EXPECT_EQ(*decrypt_value(test_cipher(), *a), *decrypt_value(test_cipher(), *b));
}

TEST(EncryptValueTest, FailsOnAValueOrHeaderThatIsNotUtf8) {
  const RoutingHint good{"session", "t", std::nullopt};
  // Invalid UTF-8 is refused whether it is in the value, the event, the session id or a machine id
  // cut mid-sequence.
  EXPECT_FALSE(encrypt_value(test_cipher(), "codex", good, json("bad \xFF text")).ok());
  EXPECT_FALSE(encrypt_value(test_cipher(), "codex\xC3", good, json(1)).ok());
  EXPECT_FALSE(
      encrypt_value(test_cipher(), "codex", {"session", "t\xFF", std::nullopt}, json(1)).ok());
  EXPECT_FALSE(
      encrypt_value(test_cipher(), "codex", {"machine", std::nullopt, "\xE6\x97"}, json(1)).ok());
}

// --- Reading ------------------------------------------------------------------------------

TEST(ParseEnvelopeTest, AcceptsAnyOrderWhiteSpaceAndOtherMembers) {
  // Members in any order, white space around tokens, and unknown members at both levels are
  // accepted; v 255 fits.
  const std::string text =
      " {\n \"payload\" : \"QUJD\", \"extra\": [1, {\"v\": 0}],\t\"routing\" : {"
      " \"machineId\": \"m\", \"scope\" : \"user\", \"more\": true },"
      " \"event\":\"rpc\", \"v\" : 255 }\n";
  auto envelope = parse_envelope(text);
  ASSERT_TRUE(envelope.ok()) << envelope.error().message();
  EXPECT_EQ(*envelope, (RelayEnvelope{255, "rpc", {"user", std::nullopt, "m"}, "QUJD", true}));
}

TEST(ParseEnvelopeTest, MissingAndNullIdsAreBothAbsent) {
  // An omitted id and a null id both parse to std::nullopt.
  const std::string texts[] = {
      R"({"v":1,"event":"e","routing":{"scope":"s"},"payload":"QUJD"})",
      R"({"v":1,"event":"e","routing":{"scope":"s","sessionId":null,"machineId":null},"payload":"QUJD"})",
      R"({"v":1,"event":"e","routing":{"scope":"s","machineId":null},"payload":"QUJD"})",
  };
  for (const auto& text : texts) {
    auto envelope = parse_envelope(text);
    ASSERT_TRUE(envelope.ok()) << text;
    EXPECT_EQ(*envelope, (RelayEnvelope{1, "e", {"s", std::nullopt, std::nullopt}, "QUJD"}));
  }
}

TEST(ParseEnvelopeTest, ReportsMissingMembersWrongTypesAndFixedChecks) {
  struct Case {
    std::string text;
    std::string error;  ///< Expected message, or a part of it when `exact` is false.
    bool exact = true;
  };
  const std::string r = R"("routing":{"scope":"s"})";
  // Missing members name the field exactly. Wrong types, v out of range (-1, 256, 1.5, beyond
  // uint64) and null where a string is needed are matched by field name only. v 0 is refused
  // before the payload check, and an empty payload is refused for v 1 and 2.
  const Case cases[] = {
      {R"({"event":"e",)" + r + R"(,"payload":"QUJD"})", "missing field `v`"},
      {R"({"v":1,)" + r + R"(,"payload":"QUJD"})", "missing field `event`"},
      {R"({"v":1,"event":"e","payload":"QUJD"})", "missing field `routing`"},
      {R"({"v":1,"event":"e",)" + r + "}", "missing field `payload`"},
      {R"({"v":1,"event":"e","routing":{"sessionId":"x"},"payload":"QUJD"})",
       "missing field `scope`"},
      {R"({"v":-1,"event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`", false},
      {R"({"v":256,"event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`", false},
      {R"({"v":1.5,"event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`", false},
      {R"({"v":"1","event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`", false},
      {R"({"v":null,"event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`", false},
      {R"({"v":true,"event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`", false},
      {R"({"v":18446744073709551617,"event":"e",)" + r + R"(,"payload":"QUJD"})", "field `v`",
       false},
      {R"({"v":1,"event":1,)" + r + R"(,"payload":"QUJD"})", "field `event`", false},
      {R"({"v":1,"event":null,)" + r + R"(,"payload":"QUJD"})", "field `event`", false},
      {R"({"v":1,"event":"e","routing":"s","payload":"QUJD"})", "field `routing`", false},
      {R"({"v":1,"event":"e","routing":null,"payload":"QUJD"})", "field `routing`", false},
      {R"({"v":1,"event":"e","routing":[],"payload":"QUJD"})", "field `routing`", false},
      {R"({"v":1,"event":"e","routing":{"scope":null},"payload":"QUJD"})", "field `scope`", false},
      {R"({"v":1,"event":"e","routing":{"scope":"s","sessionId":1},"payload":"QUJD"})",
       "field `sessionId`", false},
      {R"({"v":1,"event":"e","routing":{"scope":"s","machineId":{}},"payload":"QUJD"})",
       "field `machineId`", false},
      {R"({"v":1,"event":"e",)" + r + R"(,"payload":null})", "field `payload`", false},
      {R"({"v":1,"event":"e",)" + r + R"(,"payload":["QUJD"]})", "field `payload`", false},
      {"[1]", "expected an envelope object", false},
      {"\"text\"", "expected an envelope object", false},
      {R"({"v":1,"event":"e",)", "invalid JSON", false},
      {"", "invalid JSON", false},
      {R"({"v":1,"event":"e\xFF",)" + r + R"(,"payload":"QUJD"})", "invalid JSON", false},
      {R"({"v":0,"event":"e",)" + r + R"(,"payload":"QUJD"})", "invalid envelope version"},
      {R"({"v":0,"event":"e",)" + r + R"(,"payload":""})", "invalid envelope version"},
      {R"({"v":1,"event":"e",)" + r + R"(,"payload":""})", "missing payload"},
      {R"({"v":2,"event":"e",)" + r + R"(,"payload":""})", "missing payload"},
  };
  for (const auto& c : cases) {
    auto envelope = parse_envelope(c.text);
    ASSERT_FALSE(envelope.ok()) << "accepted: " << c.text;
    if (c.exact) {
      EXPECT_EQ(envelope.error().message(), c.error) << c.text;
    } else {
      EXPECT_NE(envelope.error().message().find(c.error), std::string::npos)
          << c.text << " gave " << envelope.error().message();
    }
  }
}

// --- Opening ------------------------------------------------------------------------------

TEST(DecryptValueTest, ChangingAnyHeaderFieldFailsAuthentication) {
  // All three routing fields are set, so each one can be changed or removed.
  const RoutingHint routing{"session", "thread-1", "machine-1"};
  const std::string text = seal_text("codex", routing, {{"n", 1}});
  auto original = parse_envelope(text);
  ASSERT_TRUE(original.ok());
  ASSERT_TRUE(decrypt_value(test_cipher(), *original).ok());

  struct Case {
    const char* name;
    void (*change)(RelayEnvelope&);
  };
  // Each case changes one header field after sealing. decrypt_value rebuilds the associated data
  // from the changed header, so the tag no longer matches; removing an id, emptying it, or raising
  // v all count.
  const Case cases[] = {
      {"event letter", [](RelayEnvelope& e) { e.event = "codeX"; }},
      {"event", [](RelayEnvelope& e) { e.event = "rpc"; }},
      {"event empty", [](RelayEnvelope& e) { e.event.clear(); }},
      {"scope", [](RelayEnvelope& e) { e.routing.scope = "sessioN"; }},
      {"scope machine", [](RelayEnvelope& e) { e.routing.scope = "machine"; }},
      {"session id", [](RelayEnvelope& e) { e.routing.session_id = "thread-2"; }},
      {"session id absent", [](RelayEnvelope& e) { e.routing.session_id.reset(); }},
      {"session id empty", [](RelayEnvelope& e) { e.routing.session_id = ""; }},
      {"machine id", [](RelayEnvelope& e) { e.routing.machine_id = "machine-2"; }},
      {"machine id absent", [](RelayEnvelope& e) { e.routing.machine_id.reset(); }},
      {"version 2", [](RelayEnvelope& e) { e.v = 2; }},
      {"version 255", [](RelayEnvelope& e) { e.v = 255; }},
  };
  for (const auto& c : cases) {
    RelayEnvelope changed = *original;
    c.change(changed);
    auto opened = decrypt_value(test_cipher(), changed);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().message(), kAuthFailed) << c.name;
  }
}

TEST(DecryptValueTest, AnAbsentIdSealedAsNullOpensAsEmptyStringNever) {
  // null and "" differ in the associated data.
  const RelayEnvelope sealed_null =
      seal_with_header({1, "codex", {"user", std::nullopt, std::nullopt}}, "1");
  RelayEnvelope as_empty = sealed_null;
  as_empty.routing.session_id = "";
  EXPECT_TRUE(decrypt_value(test_cipher(), sealed_null).ok());
  EXPECT_FALSE(decrypt_value(test_cipher(), as_empty).ok());
}

TEST(DecryptValueTest, FlippingAnyBitOfThePayloadFailsAuthentication) {
  const std::string text = seal_text("rpc", {"user", std::nullopt, std::nullopt}, 1);
  auto envelope = parse_envelope(text);
  ASSERT_TRUE(envelope.ok());
  const std::string sealed = *decode_base64(envelope->payload);
  // The one-byte value 1 seals to nonce + 1 + tag bytes, so every bit of nonce, ciphertext and tag
  // is flipped once.
  ASSERT_EQ(sealed.size(), kNonceSize + 1 + kTagSize);
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string flipped = sealed;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    RelayEnvelope changed = *envelope;
    changed.payload = encode_base64(flipped);
    auto opened = decrypt_value(test_cipher(), changed);
    ASSERT_FALSE(opened.ok()) << "bit " << bit;
    EXPECT_EQ(opened.error().message(), kAuthFailed) << "bit " << bit;
  }
}

TEST(DecryptValueTest, ShortPayloadsAreTooShortOrFailAuthentication) {
  const EnvelopeHeader header{1, "rpc", {"user", std::nullopt, std::nullopt}};
  // Sizes 0 to 32 bytes: up to kNonceSize bytes, decrypt_value reports too short before
  // decrypting; from 13 bytes on it tries to open and fails authentication, including at 28 bytes,
  // a nonce and tag with no ciphertext.
  for (std::size_t size = 0; size <= kNonceSize + kTagSize + 4; ++size) {
    std::string bytes(size, '\x5A');
    const RelayEnvelope envelope{1, "rpc", header.routing, encode_base64(bytes)};
    auto opened = decrypt_value(test_cipher(), envelope);
    ASSERT_FALSE(opened.ok()) << size;
    EXPECT_EQ(opened.error().message(), size <= kNonceSize ? "payload too short" : kAuthFailed)
        << size;
  }
  // A 12-byte payload that passes parse_envelope fails at decryption.
  auto envelope = parse_envelope(
      R"({"v":1,"event":"rpc","routing":{"scope":"user"},"payload":"AAAAAAAAAAAAAAAA"})");
  ASSERT_TRUE(envelope.ok());
  auto opened = decrypt_value(test_cipher(), *envelope);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "payload too short");
}

TEST(DecryptValueTest, RejectsNonCanonicalBase64BeforeDecrypting) {
  const std::string text = seal_text("rpc", {"user", std::nullopt, std::nullopt}, "value");
  auto envelope = parse_envelope(text);
  ASSERT_TRUE(envelope.ok());
  const std::string& good = envelope->payload;
  ASSERT_TRUE(decrypt_value(test_cipher(), *envelope).ok());
  // 12 + 7 + 16 = 35 bytes: the text ends in one "=" whose group carries two spare bits.
  ASSERT_EQ(good.back(), '=');
  ASSERT_NE(good[good.size() - 2], '=');
  std::string non_canonical = good;
  char& last = non_canonical[non_canonical.size() - 2];
  // Moves the last character before "=" to the next letter, which differs only in the two spare
  // low bits (A→B, Q→R, g→h); any other character becomes 'x', whose low bits are not zero.
  last = static_cast<char>(last == 'A' ? 'B' : last == 'Q' ? 'R' : last == 'g' ? 'h' : 'x');

  const std::string cases[] = {
      good.substr(0, good.size() - 1),            // unpadded
      non_canonical,                              // spare bits set
      "*" + good.substr(1),                       // bad character
      good.substr(0, 4) + "=" + good.substr(5),   // padding in the middle
      good.substr(0, 8) + "\n" + good.substr(8),  // line break
      std::string(good).replace(
          good.find_first_of("+/") == std::string::npos ? 0 : good.find_first_of("+/"), 1,
          "-"),  // URL-safe alphabet
  };
  for (const auto& payload : cases) {
    RelayEnvelope changed = *envelope;
    changed.payload = payload;
    auto opened = decrypt_value(test_cipher(), changed);
    ASSERT_FALSE(opened.ok()) << payload;
    // Each is reported as a base64 error, not an authentication failure, so decoding rejects it
    // before the cipher runs.
    EXPECT_NE(opened.error().message().find("base64"), std::string::npos)
        << opened.error().message();
  }
}

TEST(DecryptValueTest, AcceptsVersionsAboveOneWhenTheSenderSealedWithThem) {
  const EnvelopeHeader v2{2, "codex", {"session", "t", std::nullopt}};
  // Sealed by hand with v 2 in the associated data, since encrypt_value wrote v 1 in every case
  // above.
  const RelayEnvelope envelope = seal_with_header(v2, R"({"x":2})");
  auto opened = decrypt_value(test_cipher(), envelope);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, json({{"x", 2}}));

  // Written on the wire with version 1, the same payload does not open.
  RelayEnvelope as_v1 = envelope;
  as_v1.v = 1;
  EXPECT_FALSE(decrypt_value(test_cipher(), as_v1).ok());
}

TEST(DecryptValueTest, OpensAnEnvelopeWithOmittedIdsSealedWithNull) {
  const RelayEnvelope sealed =
      seal_with_header({1, "rpc", {"user", std::nullopt, std::nullopt}}, "[true]");
  // Ids are left out and members reordered; parsing yields nullopt, whose associated data writes
  // null, matching the seal.
  const std::string text =
      R"({"payload":")" + sealed.payload + R"(","routing":{"scope":"user"},"event":"rpc","v":1})";
  auto opened = open_text(test_cipher(), text);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, json::array({true}));
}

TEST(DecryptValueTest, GivesJsonErrorsForAuthenticPayloadsThatAreNotJson) {
  const EnvelopeHeader header{1, "rpc", {"user", std::nullopt, std::nullopt}};
  // Authentic plaintexts that are not one JSON value (empty, cut off, two values, a string with an
  // invalid byte) fail with the JSON parser's message after authentication succeeds.
  const std::pair<std::string, bool> cases[] = {
      {"null", true}, {"\"s\"", true}, {"3.5", true},  {"[]", true},
      {"", false},    {"{", false},    {"1 2", false}, {"\"\xFF\"", false},
  };
  for (const auto& [plaintext, valid] : cases) {
    auto opened = decrypt_value(test_cipher(), seal_with_header(header, plaintext));
    EXPECT_EQ(opened.ok(), valid) << plaintext;
    if (valid) {
      EXPECT_EQ(*opened, json::parse(plaintext));
    } else {
      EXPECT_NE(opened.error().message().find("parse error"), std::string::npos)
          << opened.error().message();
    }
  }
}

TEST(DecryptValueTest, AnotherPairingKeyCannotOpen) {
  const std::string text = seal_text("rpc", {"user", std::nullopt, std::nullopt}, "secret");
  // The two keys differ only in the case of one letter; derive_key does no case folding, so the
  // tag fails.
  const EnvelopeCipher other(derive_key("pairing-keY"));
  auto opened = open_text(other, text);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), kAuthFailed);
}

// --- Concurrency --------------------------------------------------------------------------

TEST(EnvelopeConcurrencyTest, OneCipherSealsAndOpensFromManyThreadsAtOnce) {
  const EnvelopeCipher cipher(derive_key("shared"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const RoutingHint routing{"session", "thread", std::nullopt};
  // Envelopes sealed on this thread, opened by every worker.
  std::vector<std::string> shared;
  // Sixteen envelopes of the values 0–15 are sealed before the workers start; each worker opens
  // entry (t + i) % 16 and expects that same number.
  for (int i = 0; i < 16; ++i) shared.push_back(*encrypt_value(cipher, "codex", routing, i));

  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Values differ per thread and round, and the string length 0–49 varies the plaintext
        // size.
        const json value = {{"thread", t}, {"round", i}, {"text", std::string(i % 50, 'x')}};
        auto text = encrypt_value(cipher, "codex", routing, value);
        auto own = text ? open_text(cipher, *text) : Result<json>(Error("seal failed"));
        auto other = open_text(cipher, shared[(t + i) % shared.size()]);
        // Each worker writes only its own slot of failures, so no lock is needed; the counts are
        // checked after join.
        if (!own || *own != value || !other || *other != json((t + i) % 16)) ++failures[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zorvane::envelope
