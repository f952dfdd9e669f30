// How the cipher stays lock-free and cheap.
//
// Building an AES-256-GCM context costs an algorithm fetch, an allocation and the key
// schedule; sealing a small payload costs far less than that. The cipher therefore keys two
// template contexts (one per direction) once, at construction, and never touches them again
// except to copy them. Each thread keeps its own pair of working contexts in thread-local
// storage, tagged with the identity of the cipher they were copied from; a call on a thread
// whose pair belongs to another cipher (or to none yet) copies the templates first, and every
// call then only sets its nonce, which resets the GCM state but keeps the key schedule.
// Cipher identities come from a process-wide counter and are never reused, so a context
// copied from a destroyed cipher can never be mistaken for one of a newer cipher.
//
// Nonces are random bytes from the cryptographic random source, each used once. A request
// for 12 bytes costs about twice as much as sealing a small payload, so every thread draws
// 32 nonces at a time into a pool of its own and hands each out once. A forked child discards
// the pool it inherited (a fork handler bumps a generation the pool is checked against), so
// parent and child can never seal with the same nonce.

#include "envelope/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zorvane::envelope {
namespace {

constexpr std::string_view kAuthFailed = "payload authentication failed";

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

/// Takes the thread's OpenSSL error queue into a message, leaving the queue empty.
Error openssl_error(std::string_view what) {
  std::string message(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return Error(std::move(message));
}

std::atomic<std::uint64_t> next_cipher_id{1};

/// One thread's working contexts, copied from the templates of the cipher `owner`. Trivially
/// destructible, so it stays readable while static objects are destroyed after the thread's
/// thread-local destructors have run; the reaper below frees the contexts.
struct ThreadContexts {
  std::uint64_t owner = 0;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  /// Set once the thread's thread-local destructors have run; no context is made after that.
  bool ended = false;
};

thread_local ThreadContexts thread_contexts;

struct ThreadContextsReaper {
  bool armed = false;
  ~ThreadContextsReaper() {
    EVP_CIPHER_CTX_free(thread_contexts.seal);
    EVP_CIPHER_CTX_free(thread_contexts.open);
    thread_contexts = ThreadContexts{0, nullptr, nullptr, true};
  }
};

thread_local ThreadContextsReaper thread_contexts_reaper;

/// Bumped in every forked child; a pool filled under an older generation is discarded.
std::atomic<std::uint64_t> fork_generation{0};

void discard_pools_in_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

/// Random nonces of one thread, each handed out once. Trivially destructible.
struct NoncePool {
  static constexpr std::size_t kNonces = 32;
  unsigned char bytes[kNonceSize * kNonces];
  std::size_t next = sizeof bytes;
  std::uint64_t generation = 0;
};

thread_local NoncePool nonce_pool;

/// Writes a nonce that no earlier call of this process or its forks has given out.
bool draw_nonce(unsigned char* out) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, discard_pools_in_child); });
  NoncePool& pool = nonce_pool;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    pool.next = sizeof pool.bytes;
    pool.generation = generation;
  }
  if (pool.next == sizeof pool.bytes) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) return false;
    pool.next = 0;
  }
  std::memcpy(out, pool.bytes + pool.next, kNonceSize);
  std::memset(pool.bytes + pool.next, 0, kNonceSize);
  pool.next += kNonceSize;
  return true;
}

}  // namespace

EnvelopeKey derive_key(std::string_view pairing_key) {
  EnvelopeKey key;
  unsigned int size = 0;
  // SHA-256 through EVP cannot fail short of memory exhaustion, which no caller can handle.
  if (EVP_Digest(pairing_key.data(), pairing_key.size(), key.data(), &size, EVP_sha256(),
                 nullptr) != 1 ||
      size != key.size()) {
    ERR_clear_error();
    std::abort();
  }
  return key;
}

struct EnvelopeCipher::Impl {
  /// Never reused by another cipher of this process.
  std::uint64_t id = next_cipher_id.fetch_add(1, std::memory_order_relaxed);
  /// Keyed templates, read-only after construction; null when construction failed.
  EVP_CIPHER_CTX* seal_template = nullptr;
  EVP_CIPHER_CTX* open_template = nullptr;
  /// Why construction failed, reported by every call; empty when it succeeded.
  std::string failure;

  explicit Impl(const EnvelopeKey& key) {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    seal_template = EVP_CIPHER_CTX_new();
    open_template = EVP_CIPHER_CTX_new();
    if (aes == nullptr || seal_template == nullptr || open_template == nullptr ||
        EVP_EncryptInit_ex2(seal_template, aes, key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open_template, aes, key.data(), nullptr, nullptr) != 1) {
      failure = openssl_error("cannot set up AES-256-GCM").message();
      EVP_CIPHER_CTX_free(seal_template);
      EVP_CIPHER_CTX_free(open_template);
      seal_template = open_template = nullptr;
    }
    EVP_CIPHER_free(aes);
  }
  ~Impl() {
    // Contexts copied on other threads are wiped when those threads end or switch ciphers.
    if (thread_contexts.owner == id) {
      EVP_CIPHER_CTX_reset(thread_contexts.seal);
      EVP_CIPHER_CTX_reset(thread_contexts.open);
      thread_contexts.owner = 0;
    }
    EVP_CIPHER_CTX_free(seal_template);
    EVP_CIPHER_CTX_free(open_template);
  }

  /// This thread's contexts for this cipher, copied from the templates when needed.
  Result<ThreadContexts*> contexts() const {
    if (!failure.empty()) return Error(failure);
    ThreadContexts& tc = thread_contexts;
    if (tc.owner == id) return &tc;
    if (tc.ended) return Error("envelope cipher used while its thread ends");
    thread_contexts_reaper.armed = true;
    tc.owner = 0;
    if (tc.seal == nullptr) tc.seal = EVP_CIPHER_CTX_new();
    if (tc.open == nullptr) tc.open = EVP_CIPHER_CTX_new();
    if (tc.seal == nullptr || tc.open == nullptr ||
        EVP_CIPHER_CTX_copy(tc.seal, seal_template) != 1 ||
        EVP_CIPHER_CTX_copy(tc.open, open_template) != 1) {
      return openssl_error("cannot prepare AES-256-GCM context");
    }
    tc.owner = id;
    return &tc;
  }
};

EnvelopeCipher::EnvelopeCipher(const EnvelopeKey& key) : impl_(std::make_unique<Impl>(key)) {}
EnvelopeCipher::~EnvelopeCipher() = default;
EnvelopeCipher::EnvelopeCipher(EnvelopeCipher&&) noexcept = default;
EnvelopeCipher& EnvelopeCipher::operator=(EnvelopeCipher&&) noexcept = default;

Result<void> EnvelopeCipher::seal(std::string_view plaintext, std::string_view associated_data,
                                  std::string& out) const {
  if (!impl_) return Error("envelope cipher was moved from");
  if (plaintext.size() > INT_MAX - kTagSize || associated_data.size() > INT_MAX) {
    return Error("payload too large to seal");
  }
  auto contexts = impl_->contexts();
  if (!contexts) return std::move(contexts).error();
  EVP_CIPHER_CTX* ctx = (*contexts)->seal;

  const std::size_t start = out.size();
  out.resize(start + kNonceSize + plaintext.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + start);
  unsigned char* body = nonce + kNonceSize;
  int n = 0, tail = 0;
  if (!draw_nonce(nonce) || EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, bytes(associated_data),
                        static_cast<int>(associated_data.size())) != 1 ||
      EVP_EncryptUpdate(ctx, body, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, body + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1) {
    out.resize(start);
    return openssl_error("payload sealing failed");
  }
  return {};
}

Result<std::string> EnvelopeCipher::open(std::string_view sealed,
                                         std::string_view associated_data) const {
  if (!impl_) return Error("envelope cipher was moved from");
  if (sealed.size() < kNonceSize + kTagSize) return Error(std::string(kAuthFailed));
  if (sealed.size() > INT_MAX || associated_data.size() > INT_MAX) {
    return Error("payload too large to open");
  }
  auto contexts = impl_->contexts();
  if (!contexts) return std::move(contexts).error();
  EVP_CIPHER_CTX* ctx = (*contexts)->open;

  const std::string_view ciphertext =
      sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // GCM_SET_TAG takes a writable buffer although it only reads it.
  unsigned char tag[kTagSize];
  std::copy_n(bytes(sealed) + sealed.size() - kTagSize, kTagSize, tag);

  std::string plaintext(ciphertext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes(sealed), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &n, bytes(associated_data),
                        static_cast<int>(associated_data.size())) != 1 ||
      EVP_DecryptUpdate(ctx, out, &n, bytes(ciphertext), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plaintext.size()) {
    ERR_clear_error();
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Error(std::string(kAuthFailed));
  }
  return plaintext;
}

}  // namespace zorvane::envelope
