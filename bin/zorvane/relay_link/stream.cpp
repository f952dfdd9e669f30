/*
 * Keeps the session layer's stream bookkeeping: a receiver that follows one console stream's epoch
 * and delivered count, a bounded buffer of the agent's own numbered messages kept for resending,
 * the resume answer a hello gets from that buffer, and a table of consoles keyed by id.
 * ConsoleStreams holds one StreamReceiver per console and refreshes its heard time on each lookup,
 * and both the eviction in hello and the window in drawn_by_all read that time. ReplayBuffer
 * expects keep to get each number just returned by next_number, so its deque stays a run without
 * holes from first_kept() to last().
 */
#include "bin/zorvane/relay_link/stream.hpp"

#include <algorithm>
#include <stdexcept>

#include "runtime/random.hpp"

namespace zorvane::relay_link {

bool is_epoch(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string new_epoch() {
  auto epoch = runtime::random_hex(8);
  // The random source is the process's to trust; a run that cannot draw from it cannot seal
  // an envelope either.
  if (!epoch) throw std::runtime_error(epoch.error().message());
  return std::move(*epoch);
}

bool StreamReceiver::left_behind(std::string_view epoch) const {
  return std::find(left_.begin(), left_.end(), epoch) != left_.end();
}

// The same epoch only moves forward: with 7 delivered, a hello at 4 keeps 7 and one at 9 moves to
// 9. A new epoch pushes the current one, if any, onto left_, which holds the newest
// kRememberedEpochs (16); the oldest past that is forgotten and could then be begun again.
bool StreamReceiver::begin(std::string_view epoch, std::uint64_t delivered) {
  if (epoch == epoch_) {
    delivered_ = std::max(delivered_, delivered);
    return true;
  }
  // Refused before anything changes, so an old life's hello cannot rewind the stream.
  if (left_behind(epoch)) return false;
  if (!epoch_.empty()) {
    left_.push_back(std::move(epoch_));
    if (left_.size() > kRememberedEpochs) left_.pop_front();
  }
  epoch_ = std::string(epoch);
  delivered_ = delivered;
  return true;
}

Arrival StreamReceiver::arrive(std::string_view epoch, std::uint64_t n) {
  // An unstarted receiver has an empty epoch and answers OtherEpoch to every message.
  if (epoch_.empty() || epoch != epoch_) return Arrival::OtherEpoch;
  // With 5 delivered: 3 or 5 is Duplicate, 7 is Early, and only 6 is delivered and becomes the new
  // mark.
  if (n <= delivered_) return Arrival::Duplicate;
  if (n != delivered_ + 1) return Arrival::Early;
  delivered_ = n;
  return Arrival::Deliver;
}

ReplayBuffer::ReplayBuffer(ReplayLimits limits) : limits_(limits) {}

// Needs a non-empty deque; keeps bytes_ equal to the sum of the kept texts.
void ReplayBuffer::drop_front() {
  bytes_ -= kept_.front().text.size();
  kept_.pop_front();
}

void ReplayBuffer::keep(std::uint64_t n, std::string text, Clock::time_point now) {
  if (n != last_ || text.size() > limits_.bytes || limits_.messages == 0) {
    // Kept messages have no holes: what came before this one cannot be resent either.
    kept_.clear();
    bytes_ = 0;
    return;
  }
  // Example with a 3-message limit: keeping 1 to 4 drops 1, leaving 2 to 4. Since this text alone
  // fits the byte limit, the loop below stops with at least this message kept, before expire may
  // drop it by age.
  bytes_ += text.size();
  kept_.push_back(Kept{n, std::move(text), now});
  while (kept_.size() > limits_.messages || bytes_ > limits_.bytes) drop_front();
  expire(now);
}

// An `n` below first_kept() drops nothing; one at or past last() empties the buffer.
void ReplayBuffer::acknowledged(std::uint64_t n) {
  while (!kept_.empty() && kept_.front().n <= n) drop_front();
}

void ReplayBuffer::expire(Clock::time_point now) {
  while (!kept_.empty() && now - kept_.front().at >= limits_.age) drop_front();
}

std::uint64_t ReplayBuffer::first_kept() const {
  // With nothing kept, last_ + 1 lets resend_after(last_) pass its hole check and hand nothing.
  return kept_.empty() ? last_ + 1 : kept_.front().n;
}

bool ReplayBuffer::resend_after(std::uint64_t n,
                                const std::function<void(const std::string&)>& each) const {
  // Kept 5 to 9 with last_ 9: n 9 hands nothing and succeeds, n 4 hands 5 to 9, n 3 fails because
  // 4 is gone, n 10 fails.
  if (n > last_) return false;
  // Message n + 1 onwards must all be here: kept_ holds first_kept() .. last_ without holes.
  if (n + 1 < first_kept()) return false;
  for (const Kept& kept : kept_) {
    if (kept.n > n) each(kept.text);
  }
  return true;
}

Resume resume_for(const std::optional<StreamPosition>& have, std::string_view epoch,
                  const ReplayBuffer& buffer) {
  if (!have) return Resume::New;
  if (have->epoch != epoch) return Resume::Gap;
  // The no-op callback makes resend_after a pure check that everything after the console's
  // position is still kept.
  return buffer.resend_after(have->n, [](const std::string&) {}) ? Resume::Ok : Resume::Gap;
}

std::string_view resume_name(Resume resume) {
  switch (resume) {
    case Resume::New:
      return "new";
    case Resume::Ok:
      return "ok";
    case Resume::Gap:
      // Gap falls through to the shared return, so a value outside the three enumerators also
      // reads "gap".
      break;
  }
  return "gap";
}

ConsoleStreams::Console* ConsoleStreams::find(const std::string& console, Clock::time_point now) {
  const auto found = consoles_.find(console);
  if (found == consoles_.end()) return nullptr;
  // Taking the later time means an older `now` never moves heard back.
  found->second.heard = std::max(found->second.heard, now);
  return &found->second;
}

std::optional<std::uint64_t> ConsoleStreams::hello(const std::string& console,
                                                   std::string_view epoch, std::uint64_t first,
                                                   Clock::time_point now) {
  // A first of 0 is taken like 1; first 5 counts messages 1 to 4 as received.
  const std::uint64_t before_first = first == 0 ? 0 : first - 1;
  Console* known = find(console, now);
  if (!known) {
    // A full table forgets the console heard from least recently, found by a linear scan, before
    // the new one is added.
    if (consoles_.size() >= kConsoles) {
      auto oldest = consoles_.begin();
      for (auto it = consoles_.begin(); it != consoles_.end(); ++it) {
        if (it->second.heard < oldest->second.heard) oldest = it;
      }
      consoles_.erase(oldest);
    }
    known = &consoles_[console];
    known->heard = now;
  }
  // A left-behind epoch yields nothing, but a console just added above stays in the table.
  if (!known->stream.begin(epoch, before_first)) return std::nullopt;
  return known->stream.delivered();
}

Arrival ConsoleStreams::arrive(const std::string& console, std::string_view epoch, std::uint64_t n,
                               Clock::time_point now) {
  Console* known = find(console, now);
  // An unknown console has no stream, so its messages are of no current epoch.
  if (!known) return Arrival::OtherEpoch;
  return known->stream.arrive(epoch, n);
}

void ConsoleStreams::drawn(const std::string& console, std::uint64_t n, Clock::time_point now) {
  // Only a known console is updated, and its drawn mark never goes down.
  if (Console* known = find(console, now)) known->drawn = std::max(known->drawn, n);
}

// Reads the map directly, so asking does not refresh heard.
std::uint64_t ConsoleStreams::received(const std::string& console) const {
  const auto found = consoles_.find(console);
  return found == consoles_.end() ? 0 : found->second.stream.delivered();
}

std::uint64_t ConsoleStreams::drawn_by_all(Clock::time_point now,
                                           std::chrono::milliseconds window) const {
  std::optional<std::uint64_t> least;
  for (const auto& [id, console] : consoles_) {
    // Consoles silent for the whole window do not hold the buffer back; one heard recently with
    // nothing drawn keeps the result at 0.
    if (now - console.heard >= window) continue;
    least = least ? std::min(*least, console.drawn) : console.drawn;
  }
  return least.value_or(0);
}

}  // namespace zorvane::relay_link
