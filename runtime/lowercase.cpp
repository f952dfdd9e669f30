/*
 * Lower-cases UTF-8 text one code point at a time. to_lower copies ASCII bytes directly, decodes
 * other sequences with decode, maps each through simple_lower or a special case, and re-encodes it
 * with append_utf8; invalid bytes are copied one by one. Capital sigma becomes final or medial
 * according to is_final_sigma, which walks the neighbouring code points in both directions and
 * tests them against the kCased and kCaseIgnorable ranges. The binary searches need every table
 * sorted by its first code point.
 */
#include "runtime/lowercase.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace zorvane::runtime {
namespace {

// Covers count code points starting at first, taking every step-th one, and lowers each of them by
// adding delta.
struct LowerRun {
  char32_t first;
  std::uint16_t count;
  std::uint8_t step;
  std::int32_t delta;
};

struct CodeRange {
  char32_t first, last;
};

#include "runtime/lowercase_table.inc"

// Finds the last range whose first is not above c, then tests c against that range's last.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& run = *std::prev(it);
  const char32_t offset = c - run.first;
  // With a run {first 0x100, count 3, step 2, delta 1}, 0x102 has offset 2 and index 1, so it
  // becomes 0x103; 0x101 (odd offset) and 0x106 (index 3) stay unchanged.
  if (offset % run.step != 0 || offset / run.step >= run.count) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

/// One decoded code point and its length in bytes; nullopt for an invalid sequence.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t need;
  char32_t cp;
  // lo and hi bound only the first continuation byte: E0 and F0 reject overlong forms, ED rejects
  // surrogates, and F4 rejects values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // i + need is the index of the last continuation byte, so a sequence cut off by the end of the
  // string fails here.
  if (i + need >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, need + 1};
}

/// The code point that ends just before byte `end`, skipping nothing; nullopt at the start or
/// after invalid bytes.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes to the nearest lead byte. The sequence that lead byte
  // starts must end exactly at end.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;
    auto d = decode(s, end - len);
    if (d && d->len == len) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// Whether the capital sigma occupying bytes [start, end) ends a word: a cased letter comes
/// before it and none comes after it, case-ignorable characters being skipped on both sides.
bool is_final_sigma(std::string_view s, std::size_t start, std::size_t end) {
  bool cased_before = false;
  for (std::size_t i = start; i > 0;) {
    auto d = decode_before(s, i);
    if (!d) break;
    i -= d->len;
    // Only the first code point before the sigma that is not case-ignorable decides. Reaching the
    // start of the text or invalid bytes means there is no cased letter before it.
    if (in_ranges(kCaseIgnorable, d->cp)) continue;
    cased_before = in_ranges(kCased, d->cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = end; i < s.size();) {
    auto d = decode(s, i);
    if (!d) break;
    i += d->len;
    if (in_ranges(kCaseIgnorable, d->cp)) continue;
    return !in_ranges(kCased, d->cp);
  }
  // Reaching the end or invalid bytes counts as having no cased letter after, so "ΑΣ" lowers to
  // "ας".
  return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    auto d = decode(text, i);
    if (!d) {
      out += text[i++];
      continue;
    }
    if (d->cp == 0x130) {
      out += "i\xCC\x87";  // U+0069 U+0307
    } else if (d->cp == 0x3A3) {
      append_utf8(out, is_final_sigma(text, i, i + d->len) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(d->cp));
    }
    i += d->len;
  }
  return out;
}

}  // namespace zorvane::runtime
