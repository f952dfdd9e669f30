// Sealing and opening envelopes beside their floor, measured in the same run: the floor of a
// seal is compact JSON serialisation, raw AES-256-GCM on a keyed context and base64 of the
// same value; the floor of an open is base64 decoding, raw AES-256-GCM and JSON parsing.
// A second group compares ways of giving each call a keyed GCM context.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "envelope/base64.hpp"
#include "envelope/seal.hpp"

namespace zorvane::envelope {
namespace {

using nlohmann::json;

const EnvelopeKey& bench_key() {
  static const EnvelopeKey key = derive_key("bench-pairing-key");
  return key;
}

const EnvelopeCipher& bench_cipher() {
  static const EnvelopeCipher cipher(bench_key());
  return cipher;
}

const RoutingHint& bench_routing() {
  static const RoutingHint routing{"session", "019a7c52-3f1e-7d21-a2b4-6c1d9e0f4a88", std::nullopt};
  return routing;
}

/// A streamed provider event whose compact JSON is exactly `size` bytes.
json event_of_size(std::size_t size) {
  json event = {{"kind", "notify"},
                {"payload",
                 {{"method", "item/agentMessage/delta"},
                  {"params",
                   {{"delta", ""},
                    {"itemId", "msg_0001"},
                    {"threadId", "019a7c52-3f1e-7d21-a2b4-6c1d9e0f4a88"},
                    {"turnId", "turn-1765591200000-1"}}}}},
                {"provider", "codex"}};
  const std::size_t base = event.dump().size();
  const std::string words = "Reading the file and applying the change to the parser. ";
  std::string delta;
  while (base + delta.size() < size) delta += words[delta.size() % words.size()];
  event["payload"]["params"]["delta"] = delta;
  return event;
}

/// A GCM context keyed once, as the floor's "raw OpenSSL" uses it.
struct RawGcm {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  RawGcm() {
    EVP_EncryptInit_ex2(seal, EVP_aes_256_gcm(), bench_key().data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(open, EVP_aes_256_gcm(), bench_key().data(), nullptr, nullptr);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr unsigned char kNonce[kNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

/// nonce | ciphertext | tag of `plaintext` on a keyed context, without associated data.
void raw_seal(EVP_CIPHER_CTX* ctx, const std::string& plaintext, std::string& sealed) {
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(kNonce, kNonce + kNonceSize, out);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kNonce, nullptr);
  EVP_EncryptUpdate(ctx, out + kNonceSize, &n, bytes(plaintext),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out + kNonceSize + n, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plaintext.size());
}

void BM_Seal(benchmark::State& state) {
  const json value = event_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = encrypt_value(bench_cipher(), "codex", bench_routing(), value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealFloor(benchmark::State& state) {
  const json value = event_of_size(static_cast<std::size_t>(state.range(0)));
  RawGcm gcm;
  std::string sealed;
  for (auto _ : state) {
    const std::string plaintext = value.dump();
    raw_seal(gcm.seal, plaintext, sealed);
    std::string text = encode_base64(sealed);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Open(benchmark::State& state) {
  const json value = event_of_size(static_cast<std::size_t>(state.range(0)));
  const std::string text = *encrypt_value(bench_cipher(), "codex", bench_routing(), value);
  for (auto _ : state) {
    auto envelope = parse_envelope(text);
    auto opened = decrypt_value(bench_cipher(), *envelope);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenFloor(benchmark::State& state) {
  const json value = event_of_size(static_cast<std::size_t>(state.range(0)));
  RawGcm gcm;
  std::string sealed;
  raw_seal(gcm.seal, value.dump(), sealed);
  const std::string payload = encode_base64(sealed);
  for (auto _ : state) {
    std::string decoded(payload.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()), bytes(payload),
                    static_cast<int>(payload.size()));
    decoded.resize(sealed.size());
    const std::size_t body = decoded.size() - kNonceSize - kTagSize;
    std::string plaintext(body, '\0');
    unsigned char tag[kTagSize];
    std::copy_n(bytes(decoded) + kNonceSize + body, kTagSize, tag);
    int n = 0, tail = 0;
    EVP_DecryptInit_ex2(gcm.open, nullptr, nullptr, bytes(decoded), nullptr);
    EVP_DecryptUpdate(gcm.open, reinterpret_cast<unsigned char*>(plaintext.data()), &n,
                      bytes(decoded) + kNonceSize, static_cast<int>(body));
    EVP_CIPHER_CTX_ctrl(gcm.open, EVP_CTRL_GCM_SET_TAG, kTagSize, tag);
    if (EVP_DecryptFinal_ex(gcm.open, reinterpret_cast<unsigned char*>(plaintext.data()) + n,
                            &tail) != 1) {
      state.SkipWithError("floor failed to open");
      break;
    }
    json parsed = json::parse(plaintext);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// --- How each call gets a keyed context: 200-byte seals -----------------------------------

const std::string& small_plaintext() {
  static const std::string text = event_of_size(200).dump();
  return text;
}

/// What EnvelopeCipher does: a per-thread context copied once, then only the nonce set (the
/// nonce drawn from the per-thread pool; the two below use a fixed nonce).
void BM_ContextPerThread(benchmark::State& state) {
  std::string sealed;
  for (auto _ : state) {
    sealed.clear();
    auto r = bench_cipher().seal(small_plaintext(), "associated data", sealed);
    benchmark::DoNotOptimize(r);
  }
}

/// A fresh context per call, copied from a keyed template.
void BM_ContextCopyPerCall(benchmark::State& state) {
  RawGcm templates;
  std::string sealed;
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_copy(ctx, templates.seal);
    raw_seal(ctx, small_plaintext(), sealed);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(sealed);
  }
}

/// A fresh context per call, keyed from the raw key with a fetched algorithm.
void BM_ContextKeyedPerCall(benchmark::State& state) {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::string sealed;
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, aes, bench_key().data(), nullptr, nullptr);
    raw_seal(ctx, small_plaintext(), sealed);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(sealed);
  }
  EVP_CIPHER_free(aes);
}

/// One 12-byte request to the random source, as an unpooled nonce would cost.
void BM_RandomNonce(benchmark::State& state) {
  unsigned char nonce[kNonceSize];
  for (auto _ : state) {
    RAND_bytes(nonce, kNonceSize);
    benchmark::DoNotOptimize(nonce);
  }
}

BENCHMARK(BM_Seal)->Arg(200)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SealFloor)->Arg(200)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Open)->Arg(200)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenFloor)->Arg(200)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ContextPerThread);
BENCHMARK(BM_ContextCopyPerCall);
BENCHMARK(BM_ContextKeyedPerCall);
BENCHMARK(BM_RandomNonce);

}  // namespace
}  // namespace zorvane::envelope

BENCHMARK_MAIN();
