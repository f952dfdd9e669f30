#pragma once

#include "envelope/cipher.hpp"

namespace zorvane::fuzz {

/// The cipher of the fuzz targets, under a fixed pairing key (the seeds are sealed with it).
inline const envelope::EnvelopeCipher& fixed_cipher() {
  static const envelope::EnvelopeCipher instance(envelope::derive_key("fuzz-pairing-key"));
  return instance;
}

}  // namespace zorvane::fuzz
