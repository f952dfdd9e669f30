// One line of the Codex app-server's standard output, decoded as the client decodes it: a
// response to a waiting request, or the event it is published as.
// Properties: the fast decoding (into an event's own arena) agrees with the plain reading of
// the same line (parse, classify, wrap); a response is the parsed message itself; an event's
// text is its JSON written compactly; a line that does not parse becomes a "parse_error"
// event whose "raw" is the line with invalid UTF-8 replaced; a message written as a line
// reads back to itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.hpp"
#include "provider/codex/messages.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace zorvane;
using namespace zorvane::provider::codex;
using fuzz::check;
using runtime::Json;

void check_line_round_trip(const Json& message) {
  const std::string line = serialize_line(message);
  check(line.find('\n') == std::string::npos, "a written line holds no line feed");
  auto back = runtime::parse_json(line);
  check(back.ok() && *back == message, "a written message reads back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const OutputLine decoded = decode_output_line(line);
  auto parsed = runtime::parse_json(line);

  if (!parsed) {
    check(!decoded.response_id && decoded.event, "a line that does not parse is an event");
    const Json& event = decoded.event.json();
    check(event.value("kind", "") == "parse_error", "it is a parse_error event");
    check(event.value("raw", "") == runtime::utf8_lossy(line),
          "its raw text is the line, invalid UTF-8 replaced");
    return 0;
  }

  const Classified c = classify_message(*parsed);
  if (c.kind == MessageKind::Response) {
    check(decoded.response_id == c.id && !decoded.event, "a response goes to its request");
    check(decoded.response == *parsed, "a response is the message itself");
    check(message_id(*parsed) == c.id, "a response's id is the message's id");
  } else {
    check(!decoded.response_id && decoded.event, "anything else is an event");
    const Json expected = event_for(c.kind, *parsed);
    check(decoded.event.json() == expected, "the fast decoding equals the plain one");
    const std::string* text = decoded.event.text();
    check(text != nullptr, "an event read from JSON can be written");
    auto written = runtime::to_json_text(expected);
    check(written.ok() && *text == *written, "the event's text is its compact JSON");
    if (c.kind == MessageKind::ServerRequest) {
      check(message_id(*parsed) == c.id && parsed->at("method").is_string(),
            "a server request has a numeric id and a method");
    }
  }
  check_line_round_trip(*parsed);
  return 0;
}
