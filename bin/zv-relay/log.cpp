/*
 * Writes the relay's log lines to standard error. log_line prefixes a UTC timestamp and escapes
 * control bytes, and log_value makes client-chosen values printable. log_refusal rate-limits
 * refusal lines through one process-wide LineBudget held under a mutex. The count of lines it held
 * back is written before the next line it lets through. LineBudget is a token bucket: tokens
 * refill at a steady rate up to the burst, and each admitted line spends one.
 */
#include "bin/zv-relay/log.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/console.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::zv_relay {

namespace {

constexpr std::size_t kMaxLineBytes = 4096;
constexpr char kHex[] = "0123456789abcdef";

// The byte is written as "\x" and two lowercase hex digits, for example 0x1b becomes "\x1b".
void append_escaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// Only the C0 controls and DEL count as controls. Bytes of 0x80 and above pass through log_line
// unchanged.
bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

struct RefusalLog {
  std::mutex mutex;
  // A burst of 50 lines, refilled at 10 a second.
  LineBudget budget{50, 10};  // guarded by mutex
};

RefusalLog& refusal_log() {
  static RefusalLog instance;
  return instance;
}

std::string held_back_line(std::uint64_t count) {
  return std::to_string(count) + " refusal line" + (count == 1 ? "" : "s") +
         " held back (too many to log)";
}

}  // namespace

void log_line(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line(stamp, n);
  line += " zv-relay: ";
  // The message is cut before escaping, so an escaped line can be longer than kMaxLineBytes.
  for (const char c : message.substr(0, kMaxLineBytes)) {
    if (is_control(static_cast<unsigned char>(c))) {
      append_escaped(line, static_cast<unsigned char>(c));
    } else {
      line += c;
    }
  }
  if (message.size() > kMaxLineBytes) line += " ...";
  line += '\n';
  runtime::print(stderr, line);
}

void log_refusal(std::string_view message) {
  auto& log = refusal_log();
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(log.mutex);
    // admit and take_refused run under the same lock, so the reported count is exactly the lines
    // skipped before this one. The lines themselves are written after the lock is released.
    if (!log.budget.admit(LineBudget::Clock::now())) return;
    held_back = log.budget.take_refused();
  }
  if (held_back != 0) log_line(held_back_line(held_back));
  log_line(message);
}

void log_held_back_refusals() {
  auto& log = refusal_log();
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(log.mutex);
    held_back = log.budget.take_refused();
  }
  if (held_back != 0) log_line(held_back_line(held_back));
}

std::string log_value(std::string_view value, std::size_t max_bytes) {
  std::string out;
  const std::string_view shown = value.substr(0, max_bytes);
  std::size_t at = 0;
  while (at < shown.size()) {
    const auto byte = static_cast<unsigned char>(shown[at]);
    if (byte < 0x80) {
      if (is_control(byte) || byte == '\\') {
        append_escaped(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    // A whole UTF-8 sequence is kept; a stray or cut one is escaped byte by byte.
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    const std::string_view sequence = shown.substr(at, length);
    // A sequence shorter than its length was cut by max_bytes and is escaped byte by byte.
    if (length > 1 && sequence.size() == length && runtime::is_valid_utf8(sequence)) {
      out += sequence;
      at += length;
    } else {
      append_escaped(out, byte);
      ++at;
    }
  }
  // For example, a 300-byte value with the default limit shows 200 bytes followed by "... (300
  // bytes)".
  if (value.size() > max_bytes) out += "... (" + std::to_string(value.size()) + " bytes)";
  return out;
}

bool LineBudget::admit(Clock::time_point now) {
  // On the first call last_ is still the zero time point, so no refill happens and the initial
  // burst of tokens stands.
  if (last_ != Clock::time_point{}) {
    const std::chrono::duration<double> passed = now - last_;
    // For example, 0.25 s at 10 a second adds 2.5 tokens, capped at burst_.
    tokens_ = std::min(burst_, tokens_ + passed.count() * rate_);
  }
  last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  ++refused_;
  return false;
}

std::uint64_t LineBudget::take_refused() {
  return std::exchange(refused_, 0);
}

}  // namespace zorvane::zv_relay
