// Writing values as compact JSON text, with keys in the values' own (ascending) order and
// strings checked for UTF-8 as they are escaped.

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/cpu.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zorvane::runtime {
namespace {

/// For each byte: 0 when it is written as it is, else the character after the backslash
/// ('u' for the \u00XX form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

/// 1 for each byte that is written as it is: ASCII that is not a control character, '"' or '\\'.
constexpr std::array<unsigned char, 256> kPlain = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

#if defined(__x86_64__) && defined(__GNUC__)
/// skip_plain 32 bytes at a time, while 32 bytes are left: the index of the first byte that
/// needs care, or where fewer than 32 bytes are left.
__attribute__((target("avx2"))) std::size_t skip_plain_avx2(std::string_view text, std::size_t i) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    // Compared as signed bytes, every byte of 0x80 and above is below 0x20 too.
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(
        _mm256_cmpgt_epi8(space, v),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)))));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return i;
}
#endif

/// The index of the first byte at or after `i` that is a control character, '"', '\\' or not
/// ASCII; text.size() when there is none.
std::size_t skip_plain(std::string_view text, std::size_t i) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Long texts 32 bytes at a time; the 16-byte steps below take what is left, and find at once
  // the byte this stopped at, if any.
  if (text.size() - i >= 64 && has_avx2()) i = skip_plain_avx2(text, i);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Compared as signed bytes, every byte of 0x80 and above is below 0x20 too.
  auto care = [&](__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
  };
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (const unsigned mask = care(v); mask != 0) return i + std::countr_zero(mask);
  }
  if (i < text.size() && text.size() >= 16) {
    // The last bytes in one block that ends with the text; the lanes before `i` were seen.
    const std::size_t at = text.size() - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const unsigned mask = care(v) >> (i - at);
    return mask != 0 ? i + std::countr_zero(mask) : text.size();
  }
  // A text shorter than a block, as most keys are.
  for (; i < text.size(); ++i) {
    if (kPlain[static_cast<unsigned char>(text[i])] == 0) return i;
  }
  return i;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    if ((control | (word & kHigh) | has_zero(word ^ (kOnes * '"')) |
         has_zero(word ^ (kOnes * '\\'))) != 0) {
      break;
    }
  }
  for (; i < text.size(); ++i) {
    if (kPlain[static_cast<unsigned char>(text[i])] == 0) return i;
  }
  return i;
#endif
}

/// Appends `text` as a JSON string in one pass that also checks its UTF-8; false (with `out`
/// as it was) when `text` is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  std::size_t i = skip_plain(text, 0);
  if (i == text.size()) {
    // Nothing to escape, as with nearly every key and most texts: quotes around a copy.
    out.resize(start + text.size() + 2);
    char* p = out.data() + start;
    p[0] = '"';
    if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return true;
  }
  out.reserve(start + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_at(text, i);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      i = skip_plain(text, i + n);
      continue;
    }
    const char escape = kEscapes[c];
    if (escape == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape == 'u') {
      const char form[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(form, sizeof form);
    } else {
      const char form[2] = {'\\', escape};
      out.append(form, sizeof form);
    }
    i = skip_plain(text, i + 1);
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

}  // namespace

bool detail::append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  if (append_escaped(out, text)) return true;
  if (invalid == InvalidUtf8::Fail) return false;
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return true;
}

Error detail::invalid_utf8_error() {
  return Error("a string is not valid UTF-8");
}

void detail::append_json_number(std::string& out, const Json& value) {
  char digits[24];
  std::to_chars_result r{};
  if (value.is_number_unsigned()) {
    r = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    r = std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
  } else {
    // Fractions keep nlohmann's own form ("1.0", "1e+20", "null" for non-finite values).
    out += value.dump();
    return;
  }
  out.append(digits, r.ptr);
}

namespace {

/// A container being written and how far.
struct Writing {
  const Json* container;
  Json::object_t::const_iterator member;
  Json::array_t::const_iterator element;
  bool first = true;
};

}  // namespace

Result<void> append_json(std::string& out, const Json& value, InvalidUtf8 invalid) {
  std::vector<Writing> stack;
  const Json* next = &value;
  for (;;) {
    if (next != nullptr) {
      const Json& v = *next;
      next = nullptr;
      switch (v.type()) {
        case Json::value_t::object:
          out.push_back('{');
          stack.push_back(Writing{&v, v.get_ref<const Json::object_t&>().begin(), {}});
          break;
        case Json::value_t::array:
          out.push_back('[');
          stack.push_back(Writing{&v, {}, v.get_ref<const Json::array_t&>().begin()});
          break;
        case Json::value_t::string:
          if (!detail::append_json_string(out, v.get_ref<const std::string&>(), invalid)) {
            return detail::invalid_utf8_error();
          }
          break;
        case Json::value_t::boolean:
          out += v.get<bool>() ? "true" : "false";
          break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
          detail::append_json_number(out, v);
          break;
        case Json::value_t::null:
        case Json::value_t::discarded:
          out += "null";
          break;
        case Json::value_t::binary:
          out += v.dump();
          break;
      }
    }
    if (stack.empty()) return {};
    Writing& top = stack.back();
    if (top.container->is_object()) {
      const auto& members = top.container->get_ref<const Json::object_t&>();
      if (top.member == members.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (!top.first) out.push_back(',');
      top.first = false;
      if (!detail::append_json_string(out, top.member->first, invalid)) {
        return detail::invalid_utf8_error();
      }
      out.push_back(':');
      next = &top.member->second;
      ++top.member;
    } else {
      const auto& elements = top.container->get_ref<const Json::array_t&>();
      if (top.element == elements.end()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (!top.first) out.push_back(',');
      top.first = false;
      next = &*top.element;
      ++top.element;
    }
  }
}

Result<std::string> to_json_text(const Json& value, InvalidUtf8 invalid) {
  std::string out;
  if (auto r = append_json(out, value, invalid); !r) return std::move(r).error();
  return out;
}

}  // namespace zorvane::runtime
