#pragma once

// The clear part of a relay envelope: what the relay reads to deliver it and what sealing binds
// to the payload. Pure text handling, no cryptography: the relay server needs only this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::envelope {

/// The version the agent writes into every envelope.
inline constexpr std::uint8_t kEnvelopeVersion = 1;

/// The clear routing record by which the relay delivers an envelope.
struct RoutingHint {
  /// "session", "machine" or "user".
  std::string scope;
  /// The conversation (thread) id; set only with scope "session".
  std::optional<std::string> session_id;
  /// The agent's machine id; set only with scope "machine".
  std::optional<std::string> machine_id;

  bool operator==(const RoutingHint&) const = default;
};

/// The clear part of an envelope, bound to the payload as associated data.
struct EnvelopeHeader {
  std::uint8_t v = kEnvelopeVersion;
  std::string event;
  RoutingHint routing;

  bool operator==(const EnvelopeHeader&) const = default;
};

/// One relay message: the header fields and the base64 text of the sealed payload.
struct RelayEnvelope {
  std::uint8_t v = kEnvelopeVersion;
  std::string event;
  RoutingHint routing;
  /// Base64 of nonce, ciphertext and tag; not yet decoded or checked.
  std::string payload;
  /// Whether the text had members other than these (at its top or in "routing"): readers
  /// ignore them, and the relay forwards no such envelope to consoles.
  bool extra_members = false;

  bool operator==(const RelayEnvelope&) const = default;
};

/// The associated-data bytes of a header: compact JSON of v, event and routing (scope,
/// sessionId, machineId) in this order, absent ids as null, strings escaped byte-wise
/// (quote, backslash and control bytes only; 0x7F and non-ASCII bytes copied unchanged).
std::string associated_data(const EnvelopeHeader& header);

/// Appends the associated-data bytes of a header made of these fields to `out`.
void append_associated_data(std::string& out, std::uint8_t v, std::string_view event,
                            const RoutingHint& routing);

/// True when the header's texts (event, scope, ids) are all valid UTF-8.
bool header_is_utf8(std::string_view event, const RoutingHint& routing);

/// Reads the envelope text (members in any order, other members ignored) and checks that
/// its version is not 0 ("invalid envelope version") and its payload not empty ("missing
/// payload"); the payload itself is checked only by decrypt_value.
Result<RelayEnvelope> parse_envelope(std::string_view text);

}  // namespace zorvane::envelope
