/*
 * Makes and handles secrets with OpenSSL. It creates random access secrets and their SHA-256 hex
 * digests, and short user codes drawn from a fixed alphabet, typed by users and read back into one
 * canonical form. Every random byte comes from `random_bytes`, which throws instead of returning
 * weak output.
 */
#include "bin/zv-relay/auth/secrets.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace zorvane::zv_relay::auth {
namespace {

void random_bytes(unsigned char* out, std::size_t size) {
  // RAND_bytes returns 1 only on success; any other value is treated as failure.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
}

}  // namespace

std::string random_secret(std::string_view prefix) {
  std::array<unsigned char, 32> bytes{};
  random_bytes(bytes.data(), bytes.size());
  // Base64 of 32 bytes takes 4 * 11 = 44 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((32 + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string out(prefix);
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(encoded[static_cast<std::size_t>(i)]);
    // The 44 characters end in one '=' of padding; stopping there leaves 43.
    if (c == '=') break;
    // '+' and '/' become '-' and '_', the URL-safe alphabet.
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::string digest(std::string_view secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), hash.data());
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(hash.size() * 2);
  for (const unsigned char b : hash) {
    // The high nibble comes first, giving two lower-case hex characters per byte and 64 in all.
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

std::string new_user_code() {
  // 256 is not a multiple of 20: bytes from 240 up are drawn again so every letter is equally
  // likely.
  constexpr unsigned kLimit = 256 - 256 % kUserCodeAlphabet.size();
  std::string out;
  while (out.size() < 9) {
    // The hyphen takes the fifth place, so nine characters hold eight letters.
    if (out.size() == 4) out += '-';
    unsigned char b = 0;
    do {
      random_bytes(&b, 1);
    } while (b >= kLimit);
    out += kUserCodeAlphabet[b % kUserCodeAlphabet.size()];
  }
  return out;
}

std::optional<std::string> normalize_user_code(std::string_view typed) {
  std::string letters;
  for (const char c : typed) {
    if (c == '-' || c == ' ') continue;
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Lower case is accepted through toupper; any character outside the alphabet rejects the whole
    // input.
    if (kUserCodeAlphabet.find(upper) == std::string_view::npos) return std::nullopt;
    letters += upper;
    // Stops at the ninth letter without reading the rest of the input.
    if (letters.size() > 8) return std::nullopt;
  }
  if (letters.size() != 8) return std::nullopt;
  // The result is the same "XXXX-XXXX" shape that `new_user_code` produces.
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

}  // namespace zorvane::zv_relay::auth
