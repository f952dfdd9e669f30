/*
 * Checks that ensure_ids fills an AgentConfig's identity fields: agent_id, name, machine_id and
 * pairing_key. Generated values are random, so is_agent_id, is_pairing_key and decode_base64 check
 * their shape instead of their value. The tests cover the generated forms and their uniqueness
 * over 50 calls, the rule that only blank fields are replaced while given ones stay untrimmed, and
 * that no other field changes.
 */
#include "bin/zorvane/config/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "bin/zorvane/config/config_file.hpp"

namespace zorvane::config {
namespace {

/// Decodes padded standard base64; std::nullopt when `text` is not exactly that.
std::optional<std::string> decode_base64(const std::string& text) {
  // EVP_DecodeBlock only accepts whole four-character groups, so any other length is refused
  // before decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  // Three bytes per four characters is the most the decoder can write; a 44-character key gets a
  // 33-byte buffer.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative result means the decoder rejected a character.
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts each padded group as three full bytes, so the '=' count is taken off
  // afterwards.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  // Worked case: a 44-character key ending in one '=' reports 33 bytes and is cut to 32.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

/// "agent-" and 8 lower-case hexadecimal digits.
bool is_agent_id(const std::string& text) {
  // 14 is the 6 characters of "agent-" plus 8 digits. The search starts at index 6 to skip the
  // prefix, and npos means no character lies outside lower-case hex.
  return text.size() == 14 && text.starts_with("agent-") &&
         text.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

/// 43 characters of the standard base64 alphabet and one "=".
bool is_pairing_key(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bytes encode to 44 characters with one '=': 10 full groups, then 2 leftover bytes that make
  // 3 characters and one pad.
  return text.size() == 44 && text.ends_with("=") &&
         text.substr(0, 43).find_first_not_of(alphabet) == std::string::npos;
}

TEST(EnsureIdsTest, GeneratesIdentitiesInTheirForms) {
  std::set<std::string> ids, keys;
  // Each iteration starts from a blank config, so each call must generate all four values.
  for (int i = 0; i < 50; ++i) {
    AgentConfig c;
    ensure_ids(c);
    EXPECT_TRUE(is_agent_id(c.agent_id)) << c.agent_id;
    // A blank name and machine id take the generated agent id.
    EXPECT_EQ(c.name, c.agent_id);
    EXPECT_EQ(c.machine_id, c.agent_id);
    // ASSERT ends the test here, so a key of the wrong size is never passed to decode_base64.
    ASSERT_EQ(c.pairing_key.size(), 44u);
    EXPECT_TRUE(is_pairing_key(c.pairing_key)) << c.pairing_key;
    const auto raw = decode_base64(c.pairing_key);
    ASSERT_TRUE(raw.has_value());
    // 32 decoded bytes confirm that the key carries 256 bits.
    EXPECT_EQ(raw->size(), 32u);
    ids.insert(c.agent_id);
    keys.insert(c.pairing_key);
  }
  // 50 draws of 32 random bits or 256 random bits do not collide in practice.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(keys.size(), 50u);
}

TEST(EnsureIdsTest, FillsOnlyBlankFieldsAndKeepsGivenOnesUntrimmed) {
  struct Case {
    std::string agent_id, name, machine_id, pairing_key;
    bool new_agent_id;
    std::string expected_name, expected_machine_id;  ///< "*" stands for the agent id.
    bool new_pairing_key;
  };
  // Rows cover these inputs: all fields empty; whitespace only, including tab, newline and a
  // three-byte value expected to count as blank; padded given values that must stay untrimmed; and
  // mixes of given and blank fields.
  const Case cases[] = {
      {"", "", "", "", true, "*", "*", true},
      {"   ", "", "", "", true, "*", "*", true},
      {"\xE3\x80\x80", "\t", " ", "\n", true, "*", "*", true},
      {" a1 ", "", "", " k ", false, "*", "*", false},
      {"a1", "nm", "", "", false, "nm", "*", true},
      {"", " nm ", "m1", "", true, " nm ", "m1", true},
      {"a1", "nm", "m1", "k", false, "nm", "m1", false},
  };
  for (const auto& c : cases) {
    AgentConfig config;
    config.agent_id = c.agent_id;
    config.name = c.name;
    config.machine_id = c.machine_id;
    config.pairing_key = c.pairing_key;
    ensure_ids(config);
    // Brackets around each input make leading and trailing whitespace visible in failure output.
    const std::string label =
        "[" + c.agent_id + "][" + c.name + "][" + c.machine_id + "][" + c.pairing_key + "]";
    if (c.new_agent_id) {
      EXPECT_TRUE(is_agent_id(config.agent_id)) << label;
    } else {
      EXPECT_EQ(config.agent_id, c.agent_id) << label;
    }
    // "*" is resolved after ensure_ids, against the agent id the config ends up with. In the row
    // {"", " nm ", "m1", ""} that id is a newly generated one.
    EXPECT_EQ(config.name, c.expected_name == "*" ? config.agent_id : c.expected_name) << label;
    EXPECT_EQ(config.machine_id,
              c.expected_machine_id == "*" ? config.agent_id : c.expected_machine_id)
        << label;
    if (c.new_pairing_key) {
      EXPECT_TRUE(is_pairing_key(config.pairing_key)) << label;
    } else {
      EXPECT_EQ(config.pairing_key, c.pairing_key) << label;
    }
  }
}

TEST(EnsureIdsTest, LeavesEveryOtherFieldAlone) {
  AgentConfig config;
  config.token = " t ";
  config.server = "";
  config.opencode.port = 1;
  // The copy is taken before ensure_ids, and the four identity fields are copied back from the
  // result. That way the comparison covers only the other fields, such as the padded token and the
  // empty server, which must not be filled in.
  AgentConfig expected = config;
  ensure_ids(config);
  expected.agent_id = config.agent_id;
  expected.name = config.name;
  expected.machine_id = config.machine_id;
  expected.pairing_key = config.pairing_key;
  EXPECT_EQ(config, expected);
}

}  // namespace
}  // namespace zorvane::config
