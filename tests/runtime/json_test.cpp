/*
 * Compares this project's JSON reader and writer with the Json type's own parse and dump.
 * to_json_text and append_json must write the same bytes as dump. parse_json and parse_json_value
 * must accept, refuse and type numbers the same way. parse_json_value builds a value in a
 * boost::json monotonic_resource arena, and to_json turns it back into Json. random_value supplies
 * seeded random trees; fixed cases cover escaping at each scan position, invalid UTF-8, deep
 * nesting, kMaxJsonDepth and numbers beyond a double.
 */
#include "runtime/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/json_value.hpp"

namespace zorvane::runtime {
namespace {

// A write failure fails the test and returns an empty string, so the comparison that follows also
// fails visibly.
std::string text_of(const Json& value) {
  auto text = to_json_text(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(JsonWriter, WritesWhatDumpWrites) {
  std::string every_byte;
  // Every ASCII byte from 1 to 127, so each control character and each character that needs
  // escaping appears once.
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  const Json cases[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.0,
      -0.0,
      0.1,
      1e20,
      1e-7,
      123456789.125,
      std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      "",
      every_byte,
      "日本語 \xF0\x9F\x98\x80 \u2028",
      Json::object(),
      Json::array(),
      Json{{"b", 1}, {"a", Json::array({1, "x", nullptr, Json::object()})}, {"\x01k", "v"}},
      Json::parse(R"({"z":{"y":[[],[{}],{"x":[1,2.5,-3]}]},"A":"\"\\/\b\f\n\r\t"})"),
  };
  for (const Json& value : cases) EXPECT_EQ(text_of(value), value.dump()) << value.dump();
  // Every position of the scans' steps and their tail (40 bytes: two 16-byte steps and a tail;
  // 100: three 32-byte steps, a 16-byte one and a tail), for each kind of byte that is escaped
  // or needs a look, one at a time and all at once.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9"}) {
    for (const std::size_t size : {40, 100}) {
      std::string every;
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'a');
        text.replace(at, 1, special);
        EXPECT_EQ(text_of(Json(text)), Json(text).dump()) << size << " " << at;
        // every grows by the special bytes plus "bc" on each pass, giving size copies two bytes
        // apart, so each scan step meets several at once.
        every += special + "bc";
      }
      EXPECT_EQ(text_of(Json(every)), Json(every).dump());
    }
  }
}

/// A random value of bounded depth with awkward strings and numbers.
Json random_value(std::mt19937& rng, int depth) {
  // Kinds 6 and 7 (array and object) are drawn only while depth remains, so recursion ends with a
  // scalar at depth zero.
  std::uniform_int_distribution<int> kind(0, depth > 0 ? 7 : 5);
  const char alphabet[] = {'a', 'Z', '"', '\\', '\n', '\x1f', '\x7f', ' ', '/', '\xC3', '\xA9'};
  auto random_text = [&] {
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      // Only the first nine alphabet entries are drawn. The last two bytes are only added together
      // below, so this draw never yields half of the two-byte sequence.
      const char c = alphabet[std::uniform_int_distribution<int>(0, 8)(rng)];
      s.push_back(c);
    }
    if (rng() % 3 == 0) s += "\xC3\xA9";  // a whole two-byte sequence
    return s;
  };
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // The difference of two 32-bit draws covers both negative and positive values.
      return static_cast<std::int64_t>(rng()) - static_cast<std::int64_t>(rng());
    case 3:
      // Two 32-bit draws joined into one 64-bit unsigned number, often above the int64 range.
      return static_cast<std::uint64_t>(rng()) << 32 | rng();
    case 4:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 5:
      return random_text();
    case 6: {
      Json array = Json::array();
      for (int i = static_cast<int>(rng() % 5); i > 0; --i)
        array.push_back(random_value(rng, depth - 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int i = static_cast<int>(rng() % 5); i > 0; --i)
        object[random_text()] = random_value(rng, depth - 1);
      return object;
    }
  }
}

TEST(JsonWriter, AgreesWithDumpOnRandomValuesAndParsesBack) {
  std::mt19937 rng(20261213);
  for (int i = 0; i < 2000; ++i) {
    const Json value = random_value(rng, 5);
    const std::string text = text_of(value);
    ASSERT_EQ(text, value.dump());
    auto back = parse_json(text);
    ASSERT_TRUE(back.ok()) << text;
    // The written text must parse back to the same value that Json::parse reads from it.
    EXPECT_EQ(*back, Json::parse(text)) << text;
  }
}

TEST(JsonValue, ReadsAndWritesAsTheNlohmannPathDoes) {
  std::mt19937 rng(7);
  std::vector<std::string> texts = {
      R"({"b":1,"a":{"d":[1,2,{"z":null,"y":true}],"c":"x"}})",
      R"({"a":1,"a":2})",
      // Keys out of order, sharing first bytes, empty and beyond ASCII: ascending bytes.
      R"({"\u00e9":1,"z":2,"":3,"zz":4,"a":5,"\u00ff":6,"Z":7,"ab":8,"aa":9,"\u00e8":0})",
      R"([0.1,1e300,-0.0,1E2,18446744073709551615,18446744073709551616,-9223372036854775808])",
      R"("\u00e9\ud83d\ude00\n\"\\\/")",
      "{}",
      "[]",
      "\"\"",
  };
  for (int i = 0; i < 500; ++i) texts.push_back(random_value(rng, 4).dump());
  for (const std::string& text : texts) {
    boost::json::monotonic_resource arena;
    // Each text gets a fresh arena, which releases everything it gave out when it leaves scope.
    auto value = parse_json_value(text, &arena);
    ASSERT_TRUE(value.ok()) << text;
    std::string written;
    ASSERT_TRUE(append_json(written, *value).ok());
    const Json expected = *parse_json(text);
    EXPECT_EQ(written, expected.dump()) << text;
    // to_json must give the same Json as parse_json, so duplicate keys and key order come out the
    // same either way.
    EXPECT_EQ(to_json(*value), expected) << text;
  }
  boost::json::monotonic_resource arena;
  for (const char* bad : {"[1,]", "{\"a\"}", "\"\xFF\"", "1 x"}) {
    auto refused = parse_json_value(bad, &arena);
    ASSERT_FALSE(refused.ok()) << bad;
    // Both readers must refuse with the same message.
    EXPECT_EQ(refused.error().message(), parse_json(bad).error().message()) << bad;
  }
  const std::string beyond =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // One level past the limit must also be refused by parse_json_value.
  EXPECT_FALSE(parse_json_value(beyond, &arena).ok());
}

TEST(JsonWriter, InvalidUtf8FailsOrIsReplacedAsDumpReplacesIt) {
  const Json value{{"k", std::string("a\xFF"
                                     "b")},
                   {std::string("\xC3"), 1}};
  // By default, invalid UTF-8 in either a value or a key makes writing fail; InvalidUtf8::Replace
  // instead matches dump with the replace error handler.
  EXPECT_FALSE(to_json_text(value).ok());
  auto replaced = to_json_text(value, InvalidUtf8::Replace);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(JsonWriter, WritesNestingFarBeyondTheStackWithoutRecursion) {
  constexpr int kDepth = 200000;
  Json deep = Json::array();
  for (int i = 0; i < kDepth; ++i) deep = Json::array({std::move(deep)});
  auto text = to_json_text(deep);
  ASSERT_TRUE(text.ok());
  // Each pass wraps the previous array, giving kDepth+1 nested arrays, so the text is 2 × 200001 =
  // 400002 bytes of brackets.
  EXPECT_EQ(text->size(), 2u * (kDepth + 1));
  EXPECT_EQ(text->substr(0, 3), "[[[");
}

TEST(JsonReader, ReadsNumbersAsNlohmannDoes) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  // Non-negative integers read as unsigned and negative ones as signed. Anything outside both
  // 64-bit ranges, or with an exponent or fraction, becomes a double. 9223372036854775808 is one
  // past the int64 maximum, so it is still unsigned.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"5", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"9223372036854775808", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"2.5", Json::value_t::number_float},
      {"0.1000000000000000055511151231257827", Json::value_t::number_float},
      {"2.2250738585072011e-308", Json::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->type(), c.type) << c.text;
    EXPECT_EQ(*parsed, Json::parse(c.text)) << c.text;
    EXPECT_EQ(parsed->dump(), Json::parse(c.text).dump()) << c.text;
  }
}

TEST(JsonReader, RefusesWhatIsNotOneJsonText) {
  // Each text breaks the one-value grammar: empty input, a trailing comma, extra values, single
  // quotes, a lone surrogate, an unknown escape, a raw control byte or invalid UTF-8 in a string,
  // a comment, or NaN.
  const char* cases[] = {
      "",    " ",           "{",       "[1,]", "{\"a\":1,}", "nul",       "1 2",       "{} x",
      "'a'", "\"\\ud800\"", "\"\\x\"", "[1]]", "\"\x01\"",   "\"a\xFF\"", "/* c */ 1", "NaN",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_json(text).ok()) << text;
    EXPECT_FALSE(Json::accept(text)) << text;
  }
  auto spaced = parse_json(" \t\r\n{\"a\":[true,false,null]} \n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->dump(), R"({"a":[true,false,null]})");
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})")->at("a"), 2);
}

// Infinity has no JSON form: read as a double it would be written back as null, a value
// other than the one sent. Both readers refuse it, as nlohmann's reader does.
TEST(JsonReader, RefusesNumbersBeyondTheRangeOfADouble) {
  for (const char* text : {"1e400", "-1e400", "[0,1.7976931348623159e308]", "{\"id\":9e999}"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // rfind with position 0 returns 0 only when the message starts with that prefix.
    EXPECT_EQ(parsed.error().message().rfind("parse error at byte ", 0), 0u) << text;
    boost::json::monotonic_resource arena;
    auto fast = parse_json_value(text, &arena);
    ASSERT_FALSE(fast.ok()) << text;
    EXPECT_EQ(fast.error().message(), parsed.error().message()) << text;
    // Json::parse refuses the same texts by throwing out_of_range.
    EXPECT_THROW(const Json refused = Json::parse(text), Json::out_of_range) << text;
  }
  // The largest double and numbers that only lose precision or underflow are kept.
  for (const char* text : {"1.7976931348623157e308", "1e-400", "-4.9e-324"}) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, Json::parse(text)) << text;
    // Writing and rereading must give the same value, so a rounded or underflowed number does not
    // drift on a round trip.
    EXPECT_EQ(*parse_json(text_of(*parsed)), *parsed) << text;
  }
}

TEST(JsonReader, StopsAtTheNestingLimit) {
  // Exactly kMaxJsonDepth levels pass, and one more fails.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(at_limit).ok());
  const std::string beyond = "[" + at_limit + "]";
  EXPECT_FALSE(parse_json(beyond).ok());
  const std::string hostile(100000, '[');
  // 100000 levels are refused with an ordinary positioned parse error.
  auto refused = parse_json(hostile + std::string(100000, ']'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("parse error at byte ", 0), 0u)
      << refused.error().message();
  // Offsets count from zero: in "[1] x" the x is at byte 4.
  EXPECT_EQ(parse_json("[1] x").error().message(),
            "parse error at byte 4: extra data after the value");
  // The second argument sets the limit: two levels pass and three fail.
  EXPECT_TRUE(parse_json("[[1]]", 2).ok());
  EXPECT_FALSE(parse_json("[[[1]]]", 2).ok());
  // The limit is on the text: nesting inside a member that a later duplicate replaces counts.
  EXPECT_FALSE(parse_json(R"({"z":{"a":{}},"z":1})", 2).ok());
  EXPECT_TRUE(parse_json(R"({"z":{"a":{}},"z":1})", 3).ok());
}

TEST(JsonReader, KeepsLongStringsWhole) {
  const std::string big(300000, 'x');
  // Two 300000-byte strings, one ending with an escaped line feed, must come back whole.
  auto parsed = parse_json("{\"delta\":\"" + big + "\\n\",\"k\":\"" + big + "\"}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("delta"), big + "\n");
  EXPECT_EQ(parsed->at("k"), big);
}

TEST(StringParam, IsTheMemberOnlyWhenItIsAStringOfAnObject) {
  // Only a string member of an object gives a value, and an empty string still counts. A number,
  // null, missing key, array or bare string gives nullopt.
  EXPECT_EQ(string_param(Json{{"k", "v"}}, "k"), "v");
  EXPECT_EQ(string_param(Json{{"k", ""}}, "k"), "");
  EXPECT_EQ(string_param(Json{{"k", 1}}, "k"), std::nullopt);
  EXPECT_EQ(string_param(Json{{"k", nullptr}}, "k"), std::nullopt);
  EXPECT_EQ(string_param(Json{{"j", "v"}}, "k"), std::nullopt);
  EXPECT_EQ(string_param(Json::array({"k"}), "k"), std::nullopt);
  EXPECT_EQ(string_param(Json("k"), "k"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::runtime
