#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zorvane::envelope {

/// The 32-byte AES-256 key of the envelopes of one run.
using EnvelopeKey = std::array<std::uint8_t, 32>;

/// Bytes of the random nonce that starts every sealed payload.
inline constexpr std::size_t kNonceSize = 12;
/// Bytes of the GCM authentication tag that ends every sealed payload.
inline constexpr std::size_t kTagSize = 16;

/// The SHA-256 digest of the pairing key's bytes exactly as given (no trimming or decoding).
EnvelopeKey derive_key(std::string_view pairing_key);

/// AES-256-GCM under one key, built once per run and shared read-only: every member is
/// const and safe to call from any number of threads at once without a lock.
class EnvelopeCipher {
 public:
  explicit EnvelopeCipher(const EnvelopeKey& key);
  ~EnvelopeCipher();
  EnvelopeCipher(EnvelopeCipher&&) noexcept;
  EnvelopeCipher& operator=(EnvelopeCipher&&) noexcept;
  EnvelopeCipher(const EnvelopeCipher&) = delete;
  EnvelopeCipher& operator=(const EnvelopeCipher&) = delete;

  /// Appends nonce, ciphertext and tag (kNonceSize + plaintext + kTagSize bytes) to `out`,
  /// under a fresh random nonce and `associated_data`; `out` is unchanged on failure.
  Result<void> seal(std::string_view plaintext, std::string_view associated_data,
                    std::string& out) const;

  /// The plaintext of nonce-ciphertext-tag bytes made by seal(); any mismatch of key,
  /// bytes or associated data is the one error "payload authentication failed".
  Result<std::string> open(std::string_view sealed, std::string_view associated_data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::envelope
