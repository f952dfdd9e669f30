// The JSON reader every peer's text goes through, and its two writers. The first byte sets a
// nesting limit for a second reading; the rest is the text.
// Properties: the nlohmann reading and the arena reading accept the same texts and give
// equal values; accepted text is UTF-8; both writers give nlohmann's dump() byte for byte,
// and what they write reads back to an equal value; no value is nested deeper than the limit
// it was read with, and a text nested within a smaller limit is accepted under it.

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.hpp"
#include "runtime/json.hpp"
#include "runtime/json_value.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using fuzz::check;
using runtime::Json;

std::size_t depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

/// How deeply accepted text nests, counted on the text: a member that a later one of the
/// same key replaces counts too, as it does for the reader's limit.
std::size_t text_depth(std::string_view text) {
  std::size_t open = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++open);
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t limit = in.byte() % 64;
  const std::string_view text = in.rest();

  auto value = runtime::parse_json(text);
  boost::json::monotonic_resource arena;
  auto fast = runtime::parse_json_value(text, &arena);
  check(value.ok() == fast.ok(), "both readers accept the same texts");
  if (!value) {
    check(value.error().message().starts_with("parse error at byte "), "errors name the byte");
    check(fast.error().message() == value.error().message(), "both readers fail alike");
    return 0;
  }
  check(runtime::is_valid_utf8(text), "accepted text is UTF-8");
  check(runtime::to_json(*fast) == *value, "both readers give equal values");
  const std::size_t nesting = depth(*value);
  check(nesting <= runtime::kMaxJsonDepth, "no value is nested beyond the limit");

  const std::string dumped = value->dump();
  auto written = runtime::to_json_text(*value);
  check(written.ok() && *written == dumped, "the writer gives dump()'s text");
  std::string fast_written;
  check(runtime::append_json(fast_written, *fast).ok() && fast_written == dumped,
        "the arena writer gives dump()'s text");
  auto again = runtime::parse_json(*written);
  check(again.ok() && *again == *value, "written text reads back to an equal value");

  auto limited = runtime::parse_json(text, limit);
  check(limited.ok() == (text_depth(text) <= limit),
        "a smaller limit refuses exactly the deeper texts");
  return 0;
}
