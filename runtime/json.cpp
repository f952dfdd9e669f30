#include "runtime/json.hpp"

#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/cpu.hpp"
#include "runtime/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zorvane::runtime {
namespace {

// ---- Reading --------------------------------------------------------------------------------

/// Builds an nlohmann value from Boost.JSON's parse events. Containers under construction sit
/// on a stack with the key they will be stored under; a finished one moves into its parent.
class JsonBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Json result;
  /// When set, receives the text of the top-level object's "id" member if that is a number.
  std::optional<std::string>* id_text = nullptr;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    open(Json::array());
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    close();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    open(Json::object());
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    close();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (text_.empty()) {
      add(Json(std::string(s.data(), s.size())));
    } else {
      text_.append(s.data(), s.size());
      add(Json(std::exchange(text_, std::string())));
    }
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = std::exchange(text_, std::string());
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    if (id_text != nullptr) number_.append(s.data(), s.size());
    // A non-negative integer is unsigned, as nlohmann's own parser makes it.
    add(i >= 0 ? Json(static_cast<std::uint64_t>(i)) : Json(i), true);
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    if (id_text != nullptr) number_.append(s.data(), s.size());
    add(Json(u), true);
    number_.clear();
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& ec) {
    // The text is read again with from_chars, which rounds correctly, so that a number
    // comes out as the same double every conforming reader makes of it.
    number_.append(s.data(), s.size());
    double exact = d;
    const auto [end, read] =
        std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (read != std::errc() || end != number_.data() + number_.size()) exact = d;
    // Beyond a double's range a number would become infinity, which JSON cannot write back
    // (it would come out as null): it is refused, as nlohmann's own reader refuses it. A
    // message's own id is the exception: its text is kept, so that its reply can say it is
    // not a valid id.
    if (!std::isfinite(exact) && !at_top_level_id()) {
      number_.clear();
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    add(Json(exact), true);
    number_.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    add(Json(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Json(nullptr));
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Open {
    Json value;
    std::string key;  // the key of the member being read, when value is an object
  };

  void open(Json container) { stack_.push_back(Open{std::move(container), {}}); }

  void close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
  }

  /// True while the value being read is the top-level object's "id" member, when its text is kept.
  bool at_top_level_id() const {
    return id_text != nullptr && stack_.size() == 1 && stack_.back().key == "id" &&
           stack_.back().value.is_object();
  }

  void add(Json value, bool number = false) {
    if (stack_.empty()) {
      result = std::move(value);
      return;
    }
    Open& top = stack_.back();
    if (at_top_level_id()) {
      *id_text = number ? std::optional<std::string>(number_) : std::nullopt;
    }
    if (top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
    } else {
      top.value.get_ref<Json::object_t&>()[std::move(top.key)] = std::move(value);
    }
  }

  std::vector<Open> stack_;
  std::string text_;    // the string or key read so far
  std::string number_;  // the number text read so far
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- Writing --------------------------------------------------------------------------------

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

namespace {

Result<Json> parse_with(std::string_view text, std::size_t max_depth,
                        std::optional<std::string>* id_text) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<JsonBuilder> parser(options);
  parser.handler().id_text = id_text;
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error("parse error at byte " + std::to_string(used) + ": " + ec.message());
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      return Error("parse error at byte " + std::to_string(i) + ": extra data after the value");
    }
  }
  return std::move(parser.handler().result);
}

}  // namespace

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  return parse_with(text, max_depth, nullptr);
}

Result<Json> parse_json_keeping_id(std::string_view text, std::optional<std::string>& id_text,
                                   std::size_t max_depth) {
  id_text.reset();
  return parse_with(text, max_depth, &id_text);
}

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

std::optional<std::string> string_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace zorvane::runtime
