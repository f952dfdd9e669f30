#include "runtime/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/utf8.hpp"

namespace zorvane::runtime {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

/// The console's queue holds at most this many bytes (with kEntryCost per text).
constexpr std::size_t kConsoleCapacity = 1024 * 1024;

bool is_c0_or_del(unsigned char b) {
  return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
}

/// Writes all of `text` to the stream's descriptor, bypassing stdio: no lock is shared with
/// anything else, and a failed write (a closed pipe) loses only this text.
void write_to(std::FILE* stream, std::string_view text) {
  const int fd = ::fileno(stream);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

ConsoleQueue& console() {
  // Never destroyed: its thread may still be blocked in a write when the process ends.
  static ConsoleQueue* queue = new ConsoleQueue(write_to, kConsoleCapacity);
  return *queue;
}

std::uint64_t line_count(std::string_view text) {
  return std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

std::string printable(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (is_c0_or_del(b)) {
      out += kReplacement;
    } else if (b == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (CSI, OSC, ...) in their UTF-8 form.
      out += kReplacement;
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

void print(std::FILE* stream, std::string_view text) {
  (void)console().push(stream, printable(text));
}

bool flush_console(std::chrono::milliseconds patience) {
  return console().flush(patience);
}

struct ConsoleQueue::State {
  /// A text to write, or (with `dropped` > 0) the notice for the lines lost at this place.
  struct Entry {
    std::FILE* stream = nullptr;
    std::string text;
    std::uint64_t dropped = 0;
  };

  State(Sink sink, std::size_t capacity) : sink(std::move(sink)), capacity(capacity) {}
  void run();

  const Sink sink;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> entries;     // guarded by mutex
  std::size_t queued_bytes = 0;  // guarded by mutex; the cost of the texts in entries
  bool writing = false;          // guarded by mutex; the sink holds a popped entry
  bool stopping = false;         // guarded by mutex
  std::uint64_t written = 0;     // guarded by mutex; entries handed to the sink so far
  std::thread thread;            // started last, joined by ~ConsoleQueue
};

ConsoleQueue::ConsoleQueue(Sink sink, std::size_t capacity_bytes)
    : state_(std::make_unique<State>(std::move(sink), capacity_bytes)) {
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ConsoleQueue::~ConsoleQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
}

std::string ConsoleQueue::dropped_notice(std::uint64_t lines) {
  return std::to_string(lines) + (lines == 1 ? " line" : " lines") +
         " of console output dropped: the output did not keep up\n";
}

bool ConsoleQueue::push(std::FILE* stream, std::string text) {
  State& s = *state_;
  const std::size_t cost = text.size() + kEntryCost;
  {
    std::lock_guard lock(s.mutex);
    if (s.queued_bytes + cost > s.capacity) {
      if (!s.entries.empty() && s.entries.back().dropped > 0) {
        s.entries.back().dropped += line_count(text);
      } else {
        // One notice per run of losses; there are never more notices than texts queued.
        s.entries.push_back(State::Entry{stderr, {}, line_count(text)});
      }
      return false;
    }
    s.queued_bytes += cost;
    s.entries.push_back(State::Entry{stream, std::move(text), 0});
  }
  s.changed.notify_all();
  return true;
}

bool ConsoleQueue::flush(std::chrono::milliseconds patience) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const auto done = [&] { return s.entries.empty() && !s.writing; };
  for (;;) {
    if (done()) return true;
    const std::uint64_t before = s.written;
    s.changed.wait_for(lock, patience, [&] { return s.written != before || done(); });
    if (s.written == before && !done()) return false;
  }
}

void ConsoleQueue::State::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return !entries.empty() || stopping; });
    if (entries.empty()) return;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    if (entry.dropped == 0) queued_bytes -= entry.text.size() + kEntryCost;
    writing = true;
    lock.unlock();
    if (entry.dropped > 0) {
      sink(entry.stream, dropped_notice(entry.dropped));
    } else {
      sink(entry.stream, entry.text);
    }
    lock.lock();
    writing = false;
    ++written;
    changed.notify_all();
  }
}

}  // namespace zorvane::runtime
