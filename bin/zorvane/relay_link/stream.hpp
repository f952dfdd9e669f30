#pragma once

// The numbering of the session layer (docs/session-protocol.md): where a received stream
// stands, and what a sender keeps for resending. Pure bookkeeping, no I/O and no locks; the
// connection code serialises its calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorvane::relay_link {

/// A stream's epoch: 16 lowercase hexadecimal digits.
bool is_epoch(std::string_view text);

/// A new random epoch; throws when the random source fails.
std::string new_epoch();

/// What a receiver does with a numbered message of a stream.
enum class Arrival {
  Deliver,     ///< the next one: deliver it (the receiver has noted it)
  Duplicate,   ///< delivered before: drop it
  Early,       ///< one or more before it are missing: drop it and ask for the rest
  OtherEpoch,  ///< not of the stream's current life: drop it
};

/// The receiving end of one stream: its current epoch, the last message delivered, and the
/// epochs it has left behind, which it never takes back (a replay of an earlier life's frames
/// cannot rewind it).
class StreamReceiver {
 public:
  static constexpr std::size_t kRememberedEpochs = 16;

  /// Whether a stream was begun.
  bool started() const { return !epoch_.empty(); }
  const std::string& epoch() const { return epoch_; }
  /// The last message delivered; 0 when none.
  std::uint64_t delivered() const { return delivered_; }

  /// Takes up the stream at `epoch` with everything up to `delivered` counted as delivered.
  /// The same epoch again keeps the stream where it stands when that is further. False, and
  /// nothing changed, for an epoch left behind.
  bool begin(std::string_view epoch, std::uint64_t delivered);

  /// Judges message `n` of `epoch` and notes it when it is delivered.
  Arrival arrive(std::string_view epoch, std::uint64_t n);

  /// Whether `epoch` is one this receiver has left behind.
  bool left_behind(std::string_view epoch) const;

 private:
  std::string epoch_;
  std::uint64_t delivered_ = 0;
  std::deque<std::string> left_;
};

/// How much of its stream a sender keeps for resending.
struct ReplayLimits {
  std::size_t messages = 10000;
  std::size_t bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds age = std::chrono::minutes(10);
};

/// The messages of a stream kept for resending, oldest first, within the limits: a message
/// leaves when it is acknowledged or when keeping it would pass a limit. Numbers are handed out
/// by next_number() and kept in that order.
class ReplayBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplayBuffer(ReplayLimits limits = {});

  /// Hands out the number of the next message: 1, 2, 3 …
  std::uint64_t next_number() { return ++last_; }
  /// The last number handed out; 0 when none.
  std::uint64_t last() const { return last_; }

  /// Keeps message `n`, the last number handed out, as sent (`text`), then drops the oldest
  /// messages while a limit is passed. A message larger than the byte limit, or a number that
  /// is not the last one handed out, is not kept, and nothing before it can be resent.
  void keep(std::uint64_t n, std::string text, Clock::time_point now);

  /// Drops the messages up to `n`, which the peers have acknowledged.
  void acknowledged(std::uint64_t n);

  /// Drops the messages older than the age limit.
  void expire(Clock::time_point now);

  /// Hands every kept message after `n` to `each`, oldest first. False, and nothing handed,
  /// when one of them is no longer kept (or `n` is past the last number).
  bool resend_after(std::uint64_t n, const std::function<void(const std::string&)>& each) const;

  std::size_t size() const { return kept_.size(); }
  std::size_t bytes() const { return bytes_; }
  /// The number of the oldest kept message; last() + 1 when none is kept.
  std::uint64_t first_kept() const;

 private:
  struct Kept {
    std::uint64_t n;
    std::string text;
    Clock::time_point at;
  };
  void drop_front();

  ReplayLimits limits_;
  std::uint64_t last_ = 0;
  std::size_t bytes_ = 0;
  std::deque<Kept> kept_;
};

/// A position in a stream: its epoch and the last message drawn.
struct StreamPosition {
  std::string epoch;
  std::uint64_t n = 0;
};

/// How a hello is answered ("resume" of the welcome).
enum class Resume {
  New,  ///< the console has drawn nothing: nothing is resent
  Ok,   ///< everything after its position is resent
  Gap,  ///< its position is of another epoch, or what follows it has left the buffer
};

/// The answer to a console that has drawn the agent's stream up to `have` (none for a new
/// page), given the agent's epoch and its buffer.
Resume resume_for(const std::optional<StreamPosition>& have, std::string_view epoch,
                  const ReplayBuffer& buffer);

/// The text of a Resume in the welcome: "new", "ok" or "gap".
std::string_view resume_name(Resume resume);

/// What the agent knows of its consoles' streams: where each stands, when it was last heard
/// from and how far it has drawn the agent's stream. At most kConsoles are remembered; the one
/// heard from least recently is forgotten first.
class ConsoleStreams {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kConsoles = 256;

  /// A console's hello: takes up its stream of `epoch` where its buffer starts (`first`,
  /// so everything before it counts as received) or where it already stands. The last message
  /// of the stream received, or nothing (the hello ignored) for an epoch the console stream
  /// has left behind.
  std::optional<std::uint64_t> hello(const std::string& console, std::string_view epoch,
                                     std::uint64_t first, Clock::time_point now);

  /// Judges message `n` of the stream `console`/`epoch`; a console not welcomed has no stream.
  Arrival arrive(const std::string& console, std::string_view epoch, std::uint64_t n,
                 Clock::time_point now);

  /// The console has drawn the agent's stream up to `n`.
  void drawn(const std::string& console, std::uint64_t n, Clock::time_point now);

  /// The last message of `console`'s stream received; 0 for a console not known.
  std::uint64_t received(const std::string& console) const;

  /// How far every console heard from within `window` has drawn the agent's stream: what may
  /// leave the buffer. 0 when no console was heard from.
  std::uint64_t drawn_by_all(Clock::time_point now, std::chrono::milliseconds window) const;

  std::size_t size() const { return consoles_.size(); }

 private:
  struct Console {
    StreamReceiver stream;
    std::uint64_t drawn = 0;
    Clock::time_point heard;
  };
  Console* find(const std::string& console, Clock::time_point now);

  std::unordered_map<std::string, Console> consoles_;
};

}  // namespace zorvane::relay_link
