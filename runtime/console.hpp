#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane::runtime {

/// `text` as it may reach a terminal: invalid UTF-8 replaced by U+FFFD, and every control
/// character other than line feed and tab (C0, DEL and C1) replaced by U+FFFD, so that no
/// text can move the cursor, set the title or the clipboard, or clear the screen.
std::string printable(std::string_view text);

/// Queues printable(`text`) for `stream` (stdout or stderr) and returns at once; one thread
/// of its own writes the queue in order, so a terminal or pipe that stops reading never holds
/// up the caller. When the queue is full the text is dropped, and the number of dropped lines
/// is written to standard error at the place of the loss once output flows again.
void print(std::FILE* stream, std::string_view text);

/// Waits until everything printed so far has been written, or until the writer has made no
/// progress for `patience`; true when everything was written. Called before the process ends.
bool flush_console(std::chrono::milliseconds patience = std::chrono::seconds(5));

/// The bounded queue behind print(): texts are handed to `sink` in order by one thread of the
/// queue's own. Texts that would take the queued bytes past the capacity are dropped and counted;
/// the count is handed to the sink, as one notice on stderr, where the first of them was lost.
class ConsoleQueue {
 public:
  /// Writes one text to a stream; may block for as long as the stream does.
  using Sink = std::function<void(std::FILE*, std::string_view)>;
  /// What a queued text costs on top of its bytes, so that many short texts are bounded too.
  static constexpr std::size_t kEntryCost = 64;

  ConsoleQueue(Sink sink, std::size_t capacity_bytes);
  /// Writes what is queued, then stops the thread; waits for a sink that blocks.
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  /// Queues `text` for `stream`; false when it was dropped because the queue is full.
  bool push(std::FILE* stream, std::string text);
  /// As flush_console(), for this queue.
  bool flush(std::chrono::milliseconds patience);

  /// The notice written in place of `lines` dropped lines.
  static std::string dropped_notice(std::uint64_t lines);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorvane::runtime
