#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::provider::opencode {

/// The longest line, and the most data of one event, that an SseParser holds (16 MiB, as the
/// line readers hold for a line).
inline constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

/// One dispatched Server-Sent Event, or the report of one that was dropped.
struct SseEvent {
  std::optional<std::string> name;  ///< the last "event:" field before it, trimmed
  std::string data;                 ///< its "data:" lines joined by line feeds
  /// Why the event was dropped (a line or its data over the limit); set instead of name and
  /// data.
  std::optional<std::string> dropped;

  bool operator==(const SseEvent&) const = default;
};

/// Reads an event stream's body piece by piece, lines split anywhere between pieces. A line
/// ends at a line feed, carriage returns before it are dropped. "event:" sets the next
/// event's name, "data:" adds a line (leading white space removed) to its data, and an empty
/// line dispatches the event when it has data; other lines ("id:", "retry:", ":" comments)
/// are ignored. An event the body ends before its empty line is never dispatched.
///
/// The parser holds at most `limit` bytes of a line and of an event's data: the event of a
/// line or data that would pass it is dropped at once (reported by an SseEvent whose
/// `dropped` says why), the rest of that line is skipped as it comes, and so are the event's
/// further lines, up to the next empty line, where reading goes on as usual.
class SseParser {
 public:
  explicit SseParser(std::size_t limit = kMaxEventBytes) : limit_(limit) {}

  /// Reads the next bytes of the body; returns the events they complete, in order.
  std::vector<SseEvent> feed(std::string_view bytes);

 private:
  void read_line(std::string_view line, std::vector<SseEvent>& out);
  /// Drops the pending event, reporting it once, and skips its lines up to an empty one.
  void drop(std::string why, std::vector<SseEvent>& out);

  std::size_t limit_;
  std::string partial_;              // bytes after the last line feed, at most limit_
  bool skipping_line_ = false;       // the rest of an over-long line is dropped as it comes
  bool skipping_event_ = false;      // a dropped event's lines are ignored up to an empty line
  std::optional<std::string> name_;  // the pending event name
  std::string data_;                 // the pending event's data, at most limit_
};

}  // namespace zorvane::provider::opencode
