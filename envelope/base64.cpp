/*
 * Encodes bytes to padded standard base64 and decodes only canonical padded base64. Encoding sizes
 * the output once, then runs stages that each continue where the last one stopped: 24-byte AVX2
 * steps and 12-byte SSSE3 steps when the CPU reports those features, 6-byte steps from one 64-bit
 * word, 3-byte steps, and a padded final group. Each stage consumes a multiple of 3 bytes, so the
 * output advances by exactly 4 characters per 3 bytes. Decoding validates the text itself and
 * leaves the bit conversion to OpenSSL's block decoder.
 */
#include "envelope/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/cpu.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zorvane::envelope {
namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The 6-bit value of each standard-alphabet character; kNotInAlphabet for every other byte.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

/// The two characters of every 12-bit value, side by side.
constexpr std::array<char, 2 * 4096> kPairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t v = 0; v < 4096; ++v) {
    // Entry v holds the characters of its high and low 6 bits; v = 65 (000001 000001) gives "BB".
    pairs[2 * v] = kAlphabet[v >> 6];
    pairs[2 * v + 1] = kAlphabet[v & 63];
  }
  return pairs;
}();

#if defined(__x86_64__) && defined(__GNUC__)
/// Encodes 12 bytes into 16 characters per step with SSSE3 byte shuffles while 16 bytes can
/// be read from `from`; returns how many bytes it encoded (a multiple of 12). Each step
/// spreads the 12 bytes into 16 six-bit indices, then maps every index range (A-Z, a-z, 0-9,
/// '+', '/') to its characters by adding the range's offset, looked up by shuffle.
__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(const unsigned char* from,
                                                                 std::size_t size, char* to) {
  // Fills each 32-bit lane with input bytes 1, 0, 2, 1 of its group (low to high), so the
  // mask-and-multiply steps below can pull out four 6-bit fields; input bytes 12 to 15 are loaded
  // but never used.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 12, to += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    in = _mm_shuffle_epi8(in, spread);
    // Each mask keeps two 6-bit fields per 32-bit lane; the high multiply shifts one pair right
    // and the low multiply shifts the other left, so after the OR each byte holds one index.
    const __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(high, low);
    // Range of each index: 0 for a-z, 1..10 for 0-9, 11 for '+', 12 for '/', 13 for A-Z.
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    // The signed compare works because indices are at most 63. Example: index 5 gets range 13 and
    // becomes 5 + 'A' = 'F'; index 30 saturates to 0 and becomes 30 + 'a' - 26 = 'e'; index 53
    // gets range 2 and becomes '1'.
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(indices, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chars);
  }
  return i;
}

/// encode_blocks_ssse3 on two 12-byte groups per step (24 bytes into 32 characters), one in
/// each 128-bit lane, while 28 bytes can be read from `from`.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const unsigned char* from,
                                                               std::size_t size, char* to) {
  const __m256i spread =
      _mm256_broadcastsi128_si256(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i offsets = _mm256_broadcastsi128_si256(
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  std::size_t i = 0;
  // The second lane loads 16 bytes from i + 12, reading up to i + 28, hence the bound; the
  // shuffles act on each 128-bit lane separately, so the broadcast tables serve both groups.
  for (; i + 28 <= size; i += 24, to += 32) {
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), chars);
  }
  return i;
}

#endif

std::uint8_t value_of(char c) {
  return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

void append_base64(std::string_view data, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  const auto* from = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 3 * 3;
  // Each 3 bytes are two 12-bit halves, each written as its two characters at once; while 8
  // bytes can be read, 6 are taken from one big-endian word.
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  // SSSE3 then encodes what AVX2 left while 16 bytes remain readable; i stays a multiple of 3, so
  // i / 3 * 4 is exactly the number of characters written.
  if (runtime::has_avx2()) {
    i = encode_blocks_avx2(from, data.size(), to);
    to += i / 3 * 4;
  }
  if (runtime::has_ssse3()) {
    const std::size_t n = encode_blocks_ssse3(from + i, data.size() - i, to);
    i += n;
    to += n / 3 * 4;
  }
#endif
  for (; i + 8 <= data.size(); i += 6, to += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, sizeof word);
    // After the swap on little-endian hosts the first input byte sits in the top 8 bits, so the
    // fields at bits 63..16 are the two groups in input order; the last two bytes read are
    // dropped.
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(to, &kPairs[2 * (word >> 52 & 0xFFF)], 2);
    std::memcpy(to + 2, &kPairs[2 * (word >> 40 & 0xFFF)], 2);
    std::memcpy(to + 4, &kPairs[2 * (word >> 28 & 0xFFF)], 2);
    std::memcpy(to + 6, &kPairs[2 * (word >> 16 & 0xFFF)], 2);
  }
  // Example: "Man" gives v = 0x4D616E, whose halves 0x4D6 and 0x16E are written as "TW" and "Fu".
  for (; i < whole; i += 3, to += 4) {
    const std::uint32_t v =
        std::uint32_t{from[i]} << 16 | std::uint32_t{from[i + 1]} << 8 | from[i + 2];
    std::memcpy(to, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(to + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  // One remaining byte fills two characters and gets two '='; two bytes fill three characters and
  // get one. The unused low bits are zero, as the decoder requires: "M" gives "TQ==".
  if (const std::size_t rest = data.size() - whole; rest > 0) {
    std::uint32_t v = std::uint32_t{from[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{from[whole + 1]} << 8;
    to[0] = kAlphabet[v >> 18];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string encode_base64(std::string_view data) {
  std::string out;
  append_base64(data, out);
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid base64: length is not a multiple of 4");
  std::size_t padding = 0;
  // At most two '=' are counted; a third trailing one, or any '=' before the end, stays in the
  // body and fails the alphabet check.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view body = text.substr(0, text.size() - padding);
  // Valid values are 0..63, so their OR stays below 0xFF, while one invalid byte sets every bit;
  // the slower scan for its offset runs only on bad input.
  std::uint8_t seen = 0;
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
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error("invalid base64: too long");

  std::string decoded(text.size() / 4 * 3, '\0');
  // The block decoder writes a zero byte for each '=', giving three bytes per group; those padding
  // bytes are cut off below, so "TQ==" yields 3 bytes, trimmed to "M".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != decoded.size()) {
    return Error("invalid base64: decoder rejected the text");
  }
  decoded.resize(decoded.size() - padding);
  return decoded;
}

}  // namespace zorvane::envelope
