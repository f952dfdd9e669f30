#include "envelope/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace zorvane::envelope {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryPaddingLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    auto decoded = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(decoded.ok()) << cut;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, EncodesAsOpenSslDoesAtEveryLength) {
  std::string data;
  for (std::size_t n = 0; n < 200; ++n) {
    std::string expected((n + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    expected.resize(static_cast<std::size_t>(written));
    EXPECT_EQ(encode_base64(data), expected) << n;
    data.push_back(static_cast<char>(n * 151 + 29));
  }
}

TEST(Base64Test, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "prefix:";
  append_base64("foo", out);
  EXPECT_EQ(out, "prefix:Zm9v");
}

TEST(Base64Test, RejectsEveryNonCanonicalForm) {
  const std::string cases[] = {
      "Zg",                     // unpadded
      "Zm8",                    // unpadded
      "Zg=",                    // short padding
      "Zh==",                   // non-zero bits after one byte
      "Zm9=",                   // non-zero bits after two bytes
      "Zm+=",                   // non-zero bits after two bytes
      "Z===",                   // three padding characters
      "====",                   // padding only
      "Zg==Zm9v",               // padding in the middle
      "Z=g=",                   // padding inside a group
      "Zm9v====",               // a whole group of padding
      "Zm-v",                   // URL-safe alphabet
      "Zm_v",                   // URL-safe alphabet
      "Zm9v\n",                 // line feed
      " Zm9v",                  // leading white space
      "Zm9v ",                  // trailing white space
      "Zm 9v",                  // inner white space
      "Zm\r\nv",                // line break inside
      "Zm\x80v",                // non-ASCII byte
      std::string("Zm\0v", 4),  // NUL byte
      "Zm9v.",                  // bad character, bad length
      "Zm9*",                   // bad character
  };
  for (const auto& text : cases) {
    auto decoded = decode_base64(text);
    EXPECT_FALSE(decoded.ok()) << "accepted: " << text;
  }
}

}  // namespace
}  // namespace zorvane::envelope
