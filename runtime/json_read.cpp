// Reading JSON text into values: Boost.JSON's parser drives a builder of nlohmann values.

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/json.hpp"

namespace zorvane::runtime {
namespace {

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

std::optional<std::string> string_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace zorvane::runtime
