/*
 * Parses JSON text into Boost.JSON values and writes them back as the compact text the nlohmann
 * writer gives. parse_json_value drives Boost's parser with ValueBuilder, which feeds a
 * value_stack and reads doubles again with from_chars. append_json walks a value without
 * recursion, writing object members in ascending byte order of their keys through the detail
 * helpers shared with that writer. to_json turns a value into an nlohmann Json.
 */
#include "runtime/json_value.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace zorvane::runtime {
namespace {

namespace bj = boost::json;

/// Builds a Boost.JSON value through its value_stack, reading doubles again from their text
/// with from_chars so that they come out exactly as every conforming reader makes them.
class ValueBuilder {
 public:
  // Boost's own container limits, so the parser fails on input too large to store.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  /// Builds into `storage`; the values of open containers are kept in `temp` while they fit.
  ValueBuilder(bj::storage_ptr storage, unsigned char* temp, std::size_t temp_size)
      : stack({}, temp, temp_size) {
    // value_stack must be reset before the first push; the finished value is built in this
    // storage.
    stack.reset(std::move(storage));
  }

  bj::value_stack stack;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // Keys and values are pushed as they are read; push_object gathers the last n pairs, so the
  // begin event does nothing.
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack.push_array(n);
    return true;
  }
  // A split key or string gathers its pieces by push_chars and is completed by push_key or
  // push_string.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Clearing here keeps an integer's pieces from prefixing the next double's text.
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    number_.append(s.data(), s.size());
    double exact = d;
    const auto [end, read] =
        std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // When from_chars fails or stops short, Boost's d is kept; for 1e400 from_chars reports out of
    // range, so d is what the check below judges.
    if (read != std::errc() || end != number_.data() + number_.size()) exact = d;
    number_.clear();
    // Beyond a double's range a number would become infinity, which JSON cannot write back
    // (it would come out as null): it is refused, as nlohmann's own reader refuses it.
    if (!std::isfinite(exact)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    stack.push_double(exact);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string number_;  // the text of the number being read
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// 24 bytes hold the 20 digits of the largest uint64 or a sign and 19 digits; doubles go through a
// Json to print as the nlohmann writer prints them.
void append_number(std::string& out, const bj::value& v) {
  char digits[24];
  std::to_chars_result r{};
  if (const auto* u = v.if_uint64()) {
    r = std::to_chars(digits, digits + sizeof digits, *u);
  } else if (const auto* i = v.if_int64()) {
    r = std::to_chars(digits, digits + sizeof digits, *i);
  } else {
    detail::append_json_number(out, Json(v.get_double()));
    return;
  }
  out.append(digits, r.ptr);
}

/// A container being written: for an object, its members in key order are
/// sorted[begin, end) of the writer's shared list; `next` counts what is written.
struct Writing {
  const bj::value* container;
  // For an object, begin and end index the shared sorted list; for an array, 0 and its size, with
  // next the element to write.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

}  // namespace

Result<bj::value> parse_json_value(std::string_view text, bj::storage_ptr storage,
                                   std::size_t max_depth) {
  bj::parse_options options;
  options.max_depth = max_depth;
  // temp only needs to outlive the parse, which ends before this function returns.
  unsigned char temp[2048];
  bj::basic_parser<ValueBuilder> parser(options, std::move(storage), temp, sizeof temp);
  bj::error_code ec;
  // With more false the text counts as complete; parsing stops after one value, so for "1 2" the
  // check below reports "parse error at byte 2: extra data after the value".
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error("parse error at byte " + std::to_string(used) + ": " + ec.message());
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      return Error("parse error at byte " + std::to_string(i) + ": extra data after the value");
    }
  }
  return parser.handler().stack.release();
}

Result<void> append_json(std::string& out, const bj::value& value, InvalidUtf8 invalid) {
  // One list for the sorted members of every open object, and the open containers: both
  // used as stacks from where they stood, and kept for the next value on this thread.
  thread_local std::vector<const bj::key_value_pair*> sorted;
  thread_local std::vector<Writing> stack;
  // Both lists are used from their sizes on entry, and Unwind cuts them back on every return, an
  // invalid UTF-8 failure included.
  const std::size_t base = sorted.size();
  const std::size_t stack_base = stack.size();
  struct Unwind {
    std::size_t base;
    std::size_t stack_base;
    ~Unwind() {
      sorted.resize(base);
      stack.resize(stack_base);
    }
  } unwind{base, stack_base};

  const bj::value* next = &value;
  for (;;) {
    if (next != nullptr) {
      const bj::value& v = *next;
      next = nullptr;
      switch (v.kind()) {
        case bj::kind::object: {
          out.push_back('{');
          const bj::object& object = v.get_object();
          const std::size_t begin = sorted.size();
          // Appended after the members of enclosing open objects and sorted in place as unsigned
          // bytes: keys "b", "a", "A" come out "A", "a", "b".
          for (const bj::key_value_pair& member : object) sorted.push_back(&member);
          std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin), sorted.end(),
                    [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                      const std::string_view x = a->key(), y = b->key();
                      // Most keys differ in their first byte: settled here without a call.
                      if (!x.empty() && !y.empty() && x[0] != y[0]) {
                        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
                      }
                      return x < y;
                    });
          stack.push_back(Writing{&v, begin, sorted.size(), begin});
          break;
        }
        case bj::kind::array:
          out.push_back('[');
          stack.push_back(Writing{&v, 0, v.get_array().size(), 0});
          break;
        case bj::kind::string: {
          const bj::string& text = v.get_string();
          if (!detail::append_json_string(out, {text.data(), text.size()}, invalid)) {
            return detail::invalid_utf8_error();
          }
          break;
        }
        case bj::kind::bool_:
          out += v.get_bool() ? "true" : "false";
          break;
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_:
          append_number(out, v);
          break;
        case bj::kind::null:
          out += "null";
          break;
      }
    }
    // Back at the entry size: the outermost container has closed, or the value was a scalar.
    if (stack.size() == stack_base) return {};
    Writing& top = stack.back();
    if (top.next == top.end) {
      out.push_back(top.container->is_object() ? '}' : ']');
      // Safe because objects opened inside this one have closed and cut the list back already.
      if (top.container->is_object()) sorted.resize(top.begin);
      stack.pop_back();
      continue;
    }
    // A comma precedes every entry but the first, as next starts at begin.
    if (top.next != top.begin) out.push_back(',');
    if (top.container->is_object()) {
      const bj::key_value_pair& member = *sorted[top.next];
      const std::string_view key(member.key());
      if (!detail::append_json_string(out, key, invalid)) return detail::invalid_utf8_error();
      out.push_back(':');
      // The value is written on the next pass; top is advanced below, before that pass can push
      // and move the stack.
      next = &member.value();
    } else {
      next = &top.container->get_array()[top.next];
    }
    ++top.next;
  }
}

// Recursive, one call per nesting level; members go in through operator[], into the nlohmann
// object's own key order.
Json to_json(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::object: {
      Json object = Json::object();
      for (const bj::key_value_pair& member : value.get_object()) {
        object[std::string(member.key())] = to_json(member.value());
      }
      return object;
    }
    case bj::kind::array: {
      Json array = Json::array();
      for (const bj::value& element : value.get_array()) array.push_back(to_json(element));
      return array;
    }
    case bj::kind::string:
      return Json(std::string(value.get_string()));
    case bj::kind::bool_:
      return Json(value.get_bool());
    case bj::kind::int64:
      // A non-negative integer is unsigned, as nlohmann's own parser makes it.
      return value.get_int64() >= 0 ? Json(static_cast<std::uint64_t>(value.get_int64()))
                                    : Json(value.get_int64());
    case bj::kind::uint64:
      return Json(value.get_uint64());
    case bj::kind::double_:
      return Json(value.get_double());
    case bj::kind::null:
      // null leaves the switch for the final return's null Json.
      break;
  }
  return Json(nullptr);
}

}  // namespace zorvane::runtime
