#pragma once

// Sealing and opening relay envelopes: AES-256-GCM over the payload, bound to the envelope's
// clear header.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "envelope/cipher.hpp"
#include "envelope/header.hpp"
#include "runtime/result.hpp"

namespace zorvane::envelope {

/// Seals `value` (written as compact JSON) under `event` and `routing` with version 1 and a
/// fresh nonce, and returns the envelope text: the associated data with the "payload" member
/// added last. Fails when the value cannot be serialised or a header text is not UTF-8.
Result<std::string> encrypt_value(const EnvelopeCipher& cipher, std::string_view event,
                                  const RoutingHint& routing, const nlohmann::json& value);

/// As encrypt_value, for a value already written as compact JSON text.
Result<std::string> encrypt_text(const EnvelopeCipher& cipher, std::string_view event,
                                 const RoutingHint& routing, std::string_view plaintext);

/// Decodes the payload and authenticates it against the envelope's own header, giving the
/// opened text; a payload of 12 bytes or fewer is "payload too short".
Result<std::string> decrypt_text(const EnvelopeCipher& cipher, const RelayEnvelope& envelope);

/// decrypt_text, then parses the opened text.
Result<nlohmann::json> decrypt_value(const EnvelopeCipher& cipher, const RelayEnvelope& envelope);

}  // namespace zorvane::envelope
