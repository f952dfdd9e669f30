#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bin/zorvane/envelope/cipher.hpp"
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

/// Seals `value` (written as compact JSON) under `event` and `routing` with version 1 and a
/// fresh nonce, and returns the envelope text: the associated data with the "payload" member
/// added last. Fails when the value cannot be serialised or a header text is not UTF-8.
Result<std::string> encrypt_value(const EnvelopeCipher& cipher, std::string_view event,
                                  const RoutingHint& routing, const nlohmann::json& value);

/// As encrypt_value, for a value already written as compact JSON text.
Result<std::string> encrypt_text(const EnvelopeCipher& cipher, std::string_view event,
                                 const RoutingHint& routing, std::string_view plaintext);

/// Reads the envelope text (members in any order, other members ignored) and checks that
/// its version is not 0 ("invalid envelope version") and its payload not empty ("missing
/// payload"); the payload itself is checked only by decrypt_value.
Result<RelayEnvelope> parse_envelope(std::string_view text);

/// Decodes the payload and authenticates it against the envelope's own header, giving the
/// opened text; a payload of 12 bytes or fewer is "payload too short".
Result<std::string> decrypt_text(const EnvelopeCipher& cipher, const RelayEnvelope& envelope);

/// decrypt_text, then parses the opened text.
Result<nlohmann::json> decrypt_value(const EnvelopeCipher& cipher, const RelayEnvelope& envelope);

}  // namespace zorvane::envelope
