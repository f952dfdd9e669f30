// The body of the OpenCode server's event stream, fed to the parser in pieces: the first
// byte holds the number of cuts (low four bits), then one byte per piece size, then the body.
// Properties: the events do not depend on where the body is cut (whole, in the pieces, byte
// by byte); every event has data that starts with no white space and a trimmed name; there
// are no more events than empty lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/check.hpp"
#include "provider/opencode/sse.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using fuzz::check;
using provider::opencode::SseEvent;
using provider::opencode::SseParser;

std::vector<SseEvent> feed_all(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (std::string_view piece : pieces) {
    auto events = parser.feed(piece);
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::vector<std::size_t> sizes = fuzz::piece_sizes(in, in.byte() & 0x0F);
  const std::string_view body = in.rest();
  const std::vector<std::string_view> pieces = fuzz::cut(body, sizes);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));

  const auto whole = feed_all({body});
  check(feed_all(pieces) == whole, "cutting the body into pieces changes no event");
  check(feed_all(bytes) == whole, "feeding byte by byte changes no event");

  std::size_t line_feeds = 0;
  for (char c : body) line_feeds += c == '\n';
  check(whole.size() <= line_feeds, "every event ends with a line");
  for (const auto& e : whole) {
    const std::string_view trimmed = runtime::trim(e.data);
    check(!trimmed.empty() && trimmed.data() == e.data.data(),
          "an event's data is not blank and starts with no white space");
    if (e.name) check(runtime::trim(*e.name) == *e.name, "an event's name is trimmed");
  }
  return 0;
}
