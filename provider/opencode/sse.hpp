#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::provider::opencode {

/// One dispatched Server-Sent Event.
struct SseEvent {
  std::optional<std::string> name;  ///< the last "event:" field before it, trimmed
  std::string data;                 ///< its "data:" lines joined by line feeds

  bool operator==(const SseEvent&) const = default;
};

/// Reads an event stream's body piece by piece, lines split anywhere between pieces. A line
/// ends at a line feed, carriage returns before it are dropped. "event:" sets the next
/// event's name, "data:" adds a line (leading white space removed) to its data, and an empty
/// line dispatches the event when it has data; other lines ("id:", "retry:", ":" comments)
/// are ignored. An event the body ends before its empty line is never dispatched.
class SseParser {
 public:
  /// Reads the next bytes of the body; returns the events they complete, in order.
  std::vector<SseEvent> feed(std::string_view bytes);

 private:
  void read_line(std::string_view line, std::vector<SseEvent>& out);

  std::string partial_;              // bytes after the last line feed
  std::optional<std::string> name_;  // the pending event name
  std::string data_;                 // the pending event's data
};

}  // namespace zorvane::provider::opencode
