// Every message of the agent's stream is numbered, sealed, kept and queued under one lock, and
// numbered messages all take the outbox's normal lane: the order of the numbers is the order
// on the wire. Acknowledgements and pongs are unnumbered and take the urgent lane; a welcome
// takes the normal lane, behind the numbered messages already queued (which the console drops
// before the welcome) and ahead of those it announces are resent.
#include "bin/zorvane/relay_link/session_layer.hpp"

#include <limits>
#include <utility>

#include "envelope/seal.hpp"
#include "runtime/json.hpp"

namespace zorvane::relay_link {
using Json = nlohmann::json;

namespace {

/// The largest number a stream carries: JSON readers keep every integer up to it exactly.
constexpr std::uint64_t kMaxNumber = (std::uint64_t{1} << 53) - 1;

// Accepts only JSON integers from 0 to 2^53 − 1; floats, negatives and larger values give nothing.
// The sign is checked before the unsigned read because a negative signed integer read as unsigned
// would wrap to a huge value.
std::optional<std::uint64_t> stream_number(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n > kMaxNumber) return std::nullopt;
  return n;
}

/// The stream number under `key`; nothing when it is missing or is not one.
std::optional<std::uint64_t> number_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return stream_number(*it);
}

// The pointer refers into `object` and stays valid only while `object` is unchanged.
const std::string* string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

/// A console id: 1 to 64 characters of letters, digits, "-" and "_".
bool is_console_id(const std::string& id) {
  // Only ASCII ranges are tested, so letters outside ASCII are refused.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// With no machine id, control messages are routed at user scope; otherwise they are routed at
// machine scope for this machine.
envelope::RoutingHint control_routing_for(const std::string& machine_id) {
  envelope::RoutingHint routing;
  if (machine_id.empty()) {
    routing.scope = "user";
  } else {
    routing.scope = "machine";
    routing.machine_id = machine_id;
  }
  return routing;
}

}  // namespace

std::optional<Hello> parse_hello(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string* t = string_member(message, "t");
  if (!t || *t != "hello") return std::nullopt;
  const std::string* console = string_member(message, "c");
  const std::string* epoch = string_member(message, "e");
  if (!console || !is_console_id(*console) || !epoch || !is_epoch(*epoch)) return std::nullopt;
  const auto first_n = number_member(message, "first");
  if (!first_n || *first_n == 0) return std::nullopt;
  Hello hello{*console, *epoch, *first_n, std::nullopt};
  if (const auto have = message.find("have"); have != message.end() && !have->is_null()) {
    if (!have->is_object()) return std::nullopt;
    const std::string* have_epoch = string_member(*have, "e");
    const auto have_n = number_member(*have, "n");
    if (!have_epoch || !is_epoch(*have_epoch) || !have_n) return std::nullopt;
    hello.have = StreamPosition{*have_epoch, *have_n};
  }
  return hello;
}

// "zs" is removed before it is checked, so the dispatched message never carries it, valid or not.
// It is moved out first because erase destroys the element the iterator names.
MarkFound take_mark(Json& message, ConsoleMark& mark) {
  if (!message.is_object()) return MarkFound::None;
  const auto it = message.find("zs");
  if (it == message.end()) return MarkFound::None;
  const Json zs = std::move(*it);
  message.erase(it);
  if (!zs.is_object()) return MarkFound::Malformed;
  const std::string* console = string_member(zs, "c");
  const std::string* epoch = string_member(zs, "e");
  const auto n = number_member(zs, "n");
  // A mark numbered 0 is malformed, just as a hello whose "first" is 0 is refused.
  if (!console || !is_console_id(*console) || !epoch || !is_epoch(*epoch) || !n || *n == 0) {
    return MarkFound::Malformed;
  }
  mark = ConsoleMark{*console, *epoch, *n};
  return MarkFound::Valid;
}

// Splices the mark in before the object's closing brace, editing the caller's text in place; text
// not framed by braces is refused. For example, {"a":1} with n 7 becomes
// {"a":1,"zs":{"e":"<epoch>","n":7}}. For "{}" the size after pop_back is 1, so no comma is added.
bool append_mark(std::string& text, std::string_view epoch, std::uint64_t n) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  text.pop_back();
  if (text.size() > 1) text += ',';
  text += R"("zs":{"e":")";
  text += epoch;
  text += R"(","n":)";
  text += std::to_string(n);
  text += "}}";
  return true;
}

SessionLayer::SessionLayer(std::shared_ptr<const envelope::EnvelopeCipher> cipher,
                           std::string machine_id, ReplayLimits limits, std::string epoch)
    : cipher_(std::move(cipher)),
      epoch_(std::move(epoch)),
      control_routing_(control_routing_for(machine_id)),
      limits_(limits),
      buffer_(limits) {}

bool SessionLayer::numbering() const {
  std::lock_guard lock(mutex_);
  return numbering_;
}

void SessionLayer::attach(const Outbox& outbox) {
  std::lock_guard lock(mutex_);
  link_ = outbox;
}

void SessionLayer::detach(const Outbox& outbox) {
  std::lock_guard lock(mutex_);
  // Only the outbox attached last is unlinked, so a connection that ends after a newer one has
  // attached leaves the newer link in place.
  if (link_ && link_->same_as(outbox)) link_.reset();
}

std::size_t SessionLayer::kept() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

std::size_t SessionLayer::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return buffer_.bytes();
}

bool SessionLayer::send(std::string_view event, const envelope::RoutingHint& routing,
                        std::string& text, const Outbox* outbox, Outbox::Lane lane) {
  std::unique_lock lock(mutex_);
  // Before any hello, nothing is numbered or kept. The message goes to the given outbox, or else
  // the linked one, and the lock is released before sealing. The result is false when there is no
  // outbox, sealing fails or the push does not report Queued.
  if (!numbering_) {
    const Outbox* to = outbox ? outbox : (link_ ? &*link_ : nullptr);
    if (!to) return false;
    const Outbox target = *to;
    lock.unlock();
    auto sealed = envelope::encrypt_text(*cipher_, event, routing, text);
    if (!sealed) return false;
    return target.push(std::move(*sealed), lane) == Outbox::Push::Queued;
  }
  const auto now = Clock::now();
  // The number follows the last kept one. The mark is written into text before sealing, so the
  // caller's text is changed even when the send then fails.
  const std::uint64_t n = buffer_.last() + 1;
  if (!append_mark(text, epoch_, n)) return false;
  auto sealed = envelope::encrypt_text(*cipher_, event, routing, text);
  // A frame the relay refuses would end every connection it was resent on: it is dropped
  // here, before it takes a number.
  if (!sealed || sealed->size() > kMaxFrameBytes) return false;
  buffer_.keep(buffer_.next_number(), *sealed, now);
  // The push result is ignored, and true is returned once the frame is kept, even with no link:
  // the kept frame can be resent after a later hello.
  if (link_) (void)link_->push(std::move(*sealed), Outbox::Lane::Normal);
  return true;
}

void SessionLayer::send_control(const Json& message, const Outbox& outbox, Outbox::Lane lane) {
  auto sealed = envelope::encrypt_value(*cipher_, "session", control_routing_, message);
  // A message that fails to seal is dropped without notice.
  if (sealed) (void)outbox.push(std::move(*sealed), lane);
}

void SessionLayer::acknowledge(const ConsoleMark& mark, bool resend, const Outbox& outbox) {
  // "n" is what consoles_ reports as received from that console, which need not be the mark's own
  // number. "resend" asks the console to send again what follows it.
  Json ack{{"t", "ack"},
           {"c", mark.console},
           {"e", mark.epoch},
           {"n", consoles_.received(mark.console)}};
  if (resend) ack["resend"] = true;
  send_control(ack, outbox);
}

void SessionLayer::on_control(const Json& message, const Outbox& outbox) {
  if (!message.is_object()) return;
  const std::string* t = string_member(message, "t");
  if (!t) return;
  const auto now = Clock::now();
  // Everything below runs under the lock, so no numbered send can slip between the welcome and the
  // frames resent after it.
  std::lock_guard lock(mutex_);
  if (*t == "hello") {
    const auto hello = parse_hello(message);
    if (!hello) return;
    const auto received = consoles_.hello(hello->console, hello->epoch, hello->first, now);
    if (!received) return;  // a hello of a console stream's earlier life, replayed
    asked_to_resend_.erase(hello->console);
    // Numbering starts at the first accepted hello, and nothing in this layer turns it off again.
    numbering_ = true;
    // Expired frames are dropped before the resume is judged and before "next" is computed.
    buffer_.expire(now);
    const Resume resume = resume_for(hello->have, epoch_, buffer_);
    // A resumable hello also records what the console already holds, as an ack would.
    if (resume == Resume::Ok) consoles_.drawn(hello->console, hello->have->n, now);
    send_control(Json{{"t", "welcome"},
                      {"c", hello->console},
                      {"e", epoch_},
                      {"next", buffer_.last() + 1},
                      {"received", *received},
                      {"resume", resume_name(resume)}},
                 outbox, Outbox::Lane::Normal);
    if (resume == Resume::Ok) {
      // The resent frames are copies; the kept frames stay in buffer_.
      buffer_.resend_after(hello->have->n, [&](const std::string& text) {
        (void)outbox.push(std::string(text), Outbox::Lane::Normal);
      });
    }
    return;
  }
  const std::string* console = string_member(message, "c");
  if (!console || !is_console_id(*console)) return;
  if (*t == "ack") {
    const std::string* epoch = string_member(message, "e");
    const auto n = number_member(message, "n");
    // An ack is ignored when it names another epoch or a number not yet sent; with last() at 10,
    // an ack of 11 is dropped.
    if (!epoch || *epoch != epoch_ || !n || *n > buffer_.last()) return;
    consoles_.drawn(*console, *n, now);
    buffer_.acknowledged(consoles_.drawn_by_all(now, limits_.age));
    return;
  }
  if (*t == "ping") {
    const auto id = message.find("id");
    // A ping gets no pong when its id is missing, is not a string or is longer than 64 bytes.
    // Otherwise the id is echoed with the last number sent.
    if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>().size() > 64) {
      return;
    }
    send_control(Json{{"t", "pong"}, {"c", *console}, {"id", *id}, {"last", buffer_.last()}},
                 outbox);
  }
}

SessionLayer::Verdict SessionLayer::on_message(Json& message, const Outbox& outbox) {
  ConsoleMark mark;
  switch (take_mark(message, mark)) {
    // A message without a mark is unnumbered and goes straight to the dispatcher, while a
    // malformed mark drops the message.
    case MarkFound::None:
      return Verdict::Dispatch;
    case MarkFound::Malformed:
      return Verdict::Drop;
    case MarkFound::Valid:
      break;
  }
  std::lock_guard lock(mutex_);
  // The lock guards consoles_ and asked_to_resend_ and stays held while any ack is sealed and
  // pushed.
  switch (consoles_.arrive(mark.console, mark.epoch, mark.n, Clock::now())) {
    case Arrival::Deliver:
      asked_to_resend_.erase(mark.console);
      acknowledge(mark, false, outbox);
      // DispatchLasting marks a request the layer has counted as delivered, which the reader
      // passes on to handle_incoming.
      return Verdict::DispatchLasting;
    case Arrival::Duplicate:
      // A duplicate gets a fresh ack but is not dispatched again.
      acknowledge(mark, false, outbox);
      return Verdict::Drop;
    case Arrival::Early:
      // Told once: the console resends everything after what was received, and the early
      // messages behind this one are dropped quietly until the missing one arrives.
      if (asked_to_resend_.insert(mark.console).second) acknowledge(mark, true, outbox);
      return Verdict::Drop;
    // Marks of another epoch are dropped without an ack.
    case Arrival::OtherEpoch:
      return Verdict::Drop;
  }
  // Reached only if arrive returns a value outside the enumerators.
  return Verdict::Drop;
}

}  // namespace zorvane::relay_link
