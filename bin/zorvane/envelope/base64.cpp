/*
 * Converts between bytes and standard-alphabet base64 using OpenSSL's block functions. Encoding
 * sizes its output exactly and appends in place. Decoding first checks the text against kValues so
 * each fault gets its own message, and only then hands it to EVP_DecodeBlock.
 */
#include "bin/zorvane/envelope/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string>

namespace zorvane::envelope {
namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

/// The 6-bit value of each standard-alphabet character; kNotInAlphabet for every other byte.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

std::uint8_t value_of(char c) {
  return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

void append_base64(std::string_view data, std::string& out) {
  const std::size_t start = out.size();
  // There are four characters for each started group of three bytes, so 5 bytes give (5 + 2) / 3 *
  // 4 = 8.
  const std::size_t encoded = (data.size() + 2) / 3 * 4;
  // EVP_EncodeBlock writes a terminating NUL after the text.
  out.resize(start + encoded + 1);
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  out.resize(start + encoded);
}

std::string encode_base64(std::string_view data) {
  std::string out;
  append_base64(data, out);
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid base64: length is not a multiple of 4");
  std::size_t padding = 0;
  // At most two "=" count as padding; any further "=" stays in the body and is reported there as a
  // character outside the alphabet.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view body = text.substr(0, text.size() - padding);
  std::uint8_t seen = 0;
  // Alphabet values use only the low six bits, so the OR reaches 0xFF only when some byte mapped
  // to kNotInAlphabet; the slower scan below runs just to find that byte's offset.
  for (char c : body) seen |= value_of(c);
  if (seen == kNotInAlphabet) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (value_of(body[i]) == kNotInAlphabet) {
        return Error("invalid base64: character at offset " + std::to_string(i) +
                     " is not in the standard alphabet or misplaced padding");
      }
    }
  }
  // With padding, the last character holds 2 (one "=") or 4 (two "=") bits past the data.
  if (padding > 0) {
    const std::uint8_t unused_bits = padding == 1 ? 0x03 : 0x0F;
    if ((value_of(body.back()) & unused_bits) != 0) {
      return Error("invalid base64: non-zero bits after the data");
    }
  }
  // EVP_DecodeBlock takes an int length, so longer text is refused before the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error("invalid base64: too long");

  // EVP_DecodeBlock writes padded groups in full, so a valid text yields exactly three bytes per
  // group of four.
  std::string decoded(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != decoded.size()) {
    return Error("invalid base64: decoder rejected the text");
  }
  // One byte is dropped per "=", so a four-character text ending in one "=" keeps 2 of its 3
  // decoded bytes.
  decoded.resize(decoded.size() - padding);
  return decoded;
}

}  // namespace zorvane::envelope
