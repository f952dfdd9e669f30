// The body of the OpenCode server's event stream, fed to the parser in pieces: the first
// byte holds the number of cuts (low four bits), then one byte per piece size, then the body.
// The parser's limit is small, so that dropped events are reached too. Properties: the events
// do not depend on where the body is cut (whole, in the pieces, byte by byte); every event has
// data within the limit that starts with no white space and a trimmed name, or is a report
// with nothing else; there are no more events than line feeds and drops.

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

constexpr std::size_t kLimit = 64;

std::vector<SseEvent> feed_all(const std::vector<std::string_view>& pieces) {
  SseParser parser(kLimit);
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
  std::size_t reports = 0;
  for (const auto& e : whole) {
    if (e.dropped) {
      ++reports;
      check(e.data.empty() && !e.name, "a report carries nothing else");
      continue;
    }
    check(e.data.size() <= kLimit, "an event's data is within the limit");
    const std::string_view trimmed = runtime::trim(e.data);
    check(!trimmed.empty() && trimmed.data() == e.data.data(),
          "an event's data is not blank and starts with no white space");
    if (e.name) check(runtime::trim(*e.name) == *e.name, "an event's name is trimmed");
  }
  check(whole.size() - reports <= line_feeds, "every event ends with a line");
  check(reports <= line_feeds + 1, "a drop is reported once until an empty line");
  return 0;
}
