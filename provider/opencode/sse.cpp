/*
 * Splits an event stream's body into Server-Sent Events across arbitrary chunk boundaries. feed
 * cuts each chunk at line feeds, joins the start of a line held in partial_ to its end, and hands
 * each whole line to read_line. read_line gathers the name and data and dispatches on an empty
 * line. Over-long input goes through drop, which discards the pending event, reports it once and
 * sets skipping_event_, so the event's lines are ignored until the next empty line.
 */
#include "provider/opencode/sse.hpp"

#include <utility>

#include "runtime/utf8.hpp"

namespace zorvane::provider::opencode {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  std::size_t start = 0;
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos;
       lf = bytes.find('\n', start)) {
    const std::string_view piece = bytes.substr(start, lf - start);
    start = lf + 1;
    // This line feed ends an over-long line whose earlier bytes are already gone, so the piece
    // before it is discarded.
    if (skipping_line_) {
      skipping_line_ = false;
    } else if (partial_.size() + piece.size() > limit_) {
      partial_.clear();
      drop("a line is longer than the limit of " + std::to_string(limit_) + " bytes", out);
    } else if (partial_.empty()) {
      read_line(piece, out);
    } else {
      partial_ += piece;
      const std::string line = std::move(partial_);
      partial_.clear();
      read_line(line, out);
    }
  }
  const std::string_view rest = bytes.substr(start);
  if (skipping_line_) return out;
  if (partial_.size() + rest.size() > limit_) {
    partial_.clear();
    partial_.shrink_to_fit();
    // The rest of this line comes in later chunks; skipping_line_ discards it up to its line feed.
    skipping_line_ = true;
    drop("a line is longer than the limit of " + std::to_string(limit_) + " bytes", out);
    return out;
  }
  partial_ += rest;
  return out;
}

void SseParser::drop(std::string why, std::vector<SseEvent>& out) {
  name_.reset();
  data_.clear();
  data_.shrink_to_fit();
  if (skipping_event_) return;
  skipping_event_ = true;
  out.push_back(SseEvent{std::nullopt, {}, std::move(why)});
}

void SseParser::read_line(std::string_view line, std::vector<SseEvent>& out) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (skipping_event_) {
      skipping_event_ = false;
      return;
    }
    // An event without a data line is not dispatched, but its name is kept and carries over to the
    // next event.
    if (data_.empty()) return;
    out.push_back(SseEvent{std::exchange(name_, std::nullopt), std::exchange(data_, {}), {}});
    return;
  }
  if (skipping_event_) return;
  if (line.starts_with("event:")) {
    name_ = std::string(runtime::trim(line.substr(6)));
  } else if (line.starts_with("data:")) {
    std::string_view rest = line.substr(5);
    const std::string_view kept = runtime::trim(rest);
    // Leading white space goes, trailing white space stays.
    rest.remove_prefix(kept.empty() ? rest.size()
                                    : static_cast<std::size_t>(kept.data() - rest.data()));
    // Data lines are joined with a line feed, so "data: a" followed by "data: b" gives "a\nb".
    const std::size_t joined = data_.empty() ? 0 : 1;
    if (data_.size() + joined + rest.size() > limit_) {
      drop("its data is longer than the limit of " + std::to_string(limit_) + " bytes", out);
      return;
    }
    if (joined != 0) data_ += '\n';
    data_ += rest;
  }
}

}  // namespace zorvane::provider::opencode
