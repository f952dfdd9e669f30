#pragma once

// The agent's end of the session layer (docs/session-protocol.md). It lives for the whole run,
// beside the connections: it numbers and keeps the agent's messages once a console has said
// hello, answers the consoles' control messages, and judges their numbered messages, so that
// nothing is lost across reconnects and nothing a console sent is run twice.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bin/zorvane/relay_link/outbox.hpp"
#include "bin/zorvane/relay_link/stream.hpp"
#include "envelope/cipher.hpp"
#include "envelope/header.hpp"

namespace zorvane::relay_link {

/// A console's hello, read from its control message.
struct Hello {
  std::string console;
  std::string epoch;
  std::uint64_t first = 1;
  std::optional<StreamPosition> have;
};

/// The hello in `message` ({"t": "hello", ...}); nothing when it is not one or is malformed.
std::optional<Hello> parse_hello(const nlohmann::json& message);

/// The mark ("zs") of a console's numbered message.
struct ConsoleMark {
  std::string console;
  std::string epoch;
  std::uint64_t n = 0;
};

/// What take_mark found.
enum class MarkFound { None, Valid, Malformed };

/// Takes the "zs" member out of an object `message`: Valid (and `mark` set) for a console's
/// mark, Malformed for any other "zs", None when there is none.
MarkFound take_mark(nlohmann::json& message, ConsoleMark& mark);

/// Adds `"zs":{"e":"<epoch>","n":<n>}` as the last member of the object whose compact text is
/// `text`; false (and `text` unchanged) when `text` is not an object's text.
bool append_mark(std::string& text, std::string_view epoch, std::uint64_t n);

class SessionLayer {
 public:
  using Clock = std::chrono::steady_clock;

  SessionLayer(std::shared_ptr<const envelope::EnvelopeCipher> cipher, std::string machine_id,
               ReplayLimits limits = {}, std::string epoch = new_epoch());
  SessionLayer(const SessionLayer&) = delete;
  SessionLayer& operator=(const SessionLayer&) = delete;

  const std::string& epoch() const { return epoch_; }
  /// Whether a console has said hello in this run: from then on every message is numbered.
  bool numbering() const;

  /// The connection now up sends through `outbox`.
  void attach(const Outbox& outbox);
  /// The connection of `outbox` is over.
  void detach(const Outbox& outbox);

  /// Sends one message of the agent's stream, `text` (an object's compact JSON text) sealed
  /// under `event` with `routing`. Once numbering has begun it is numbered, kept for resending
  /// and queued on the connection that is up, if any, behind the messages numbered before it.
  /// Before that it is queued on `outbox` (its own connection; none: the one that is up) in
  /// `lane`. False when it was neither queued nor kept; a numbered message whose frame would
  /// pass kMaxFrameBytes is dropped without a number. The mark is added to `text` itself.
  bool send(std::string_view event, const envelope::RoutingHint& routing, std::string& text,
            const Outbox* outbox, Outbox::Lane lane);

  /// A control message (event "session") that arrived on the connection of `outbox`.
  void on_control(const nlohmann::json& message, const Outbox& outbox);

  /// What to do with a message a console sent (not a control message).
  enum class Verdict {
    Dispatch,         ///< an unnumbered message: handled as always
    DispatchLasting,  ///< a numbered message delivered now: handled whatever becomes of its
                      ///< connection, its reply numbered like everything else
    Drop,             ///< a duplicate, an early or foreign one, or a malformed mark
  };
  /// Judges `message` (its mark taken out) and acknowledges numbered ones on `outbox`.
  Verdict on_message(nlohmann::json& message, const Outbox& outbox);

  /// How many messages are kept for resending, and their bytes (for tests and benchmarks).
  std::size_t kept() const;
  std::size_t kept_bytes() const;

 private:
  /// Seals a control message and queues it on `outbox`, ahead of the stream by default.
  void send_control(const nlohmann::json& message, const Outbox& outbox,
                    Outbox::Lane lane = Outbox::Lane::Urgent);
  void acknowledge(const ConsoleMark& mark, bool resend, const Outbox& outbox);

  const std::shared_ptr<const envelope::EnvelopeCipher> cipher_;
  const std::string epoch_;
  const envelope::RoutingHint control_routing_;
  const ReplayLimits limits_;

  mutable std::mutex mutex_;
  bool numbering_ = false;
  std::optional<Outbox> link_;
  ReplayBuffer buffer_;
  ConsoleStreams consoles_;
  /// The consoles told to resend since their stream's last delivered message.
  std::unordered_set<std::string> asked_to_resend_;
};

}  // namespace zorvane::relay_link
