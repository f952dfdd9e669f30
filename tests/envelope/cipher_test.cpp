/*
 * Checks key derivation and the authenticated cipher. derive_key hashes a pairing key into an
 * EnvelopeKey, and an EnvelopeCipher built from that key has two jobs: seal appends nonce,
 * ciphertext and tag to an output string, and open checks them against the same associated data.
 * Tests cover known answers, identical failure on any mismatch, and nonce uniqueness across
 * threads and after a fork. They also cover lifetimes: ciphers destroyed and recreated, a static
 * cipher at process exit, and a moved-from cipher. Some tests start fresh threads or fork so that
 * state the cipher keeps per thread starts empty or is copied.
 */
#include "envelope/cipher.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::envelope {
namespace {

// Writes each key byte as two lowercase hex digits, high nibble first, so 0xA5 becomes "a5"; the
// result is twice the key length and matches the digest strings below.
std::string hex(const EnvelopeKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// Reads two hex digits at a time into one byte; an odd trailing digit is dropped because the loop
// needs i + 1 < size.
std::string from_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Known SHA-256 digests of the empty, one-letter and three-letter strings pin derive_key to a
// plain hash of the bytes given; the empty pairing key still yields a key.
TEST(DeriveKeyTest, IsTheSha256OfTheExactPairingKeyBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [pairing_key, digest] : cases) {
    EXPECT_EQ(hex(derive_key(pairing_key)), digest) << pairing_key;
  }
  // No trimming, case folding or decoding of the pairing key.
  EXPECT_NE(derive_key(" a"), derive_key("a"));
  EXPECT_NE(derive_key("A"), derive_key("a"));
  EXPECT_NE(derive_key("YQ=="), derive_key("a"));
}

TEST(DeriveKeyTest, AOneCharacterPairingKeyGivesAWorkingCipher) {
  const EnvelopeCipher cipher(derive_key("x"));
  std::string sealed;
  ASSERT_TRUE(cipher.seal("hello", "ad", sealed).ok());
  auto opened = cipher.open(sealed, "ad");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "hello");
}

// AES-256-GCM test cases 13 and 14 of the GCM specification: zero key, zero 96-bit nonce.
TEST(EnvelopeCipherTest, OpensKnownAnswerVectorsLaidOutAsNonceCiphertextTag) {
  // The value-initialised key and twelve zero nonce bytes match the vectors named above; each
  // input to open is nonce + ciphertext + tag, the layout seal produces.
  const EnvelopeCipher cipher(EnvelopeKey{});
  const std::string nonce(12, '\0');
  // Test case 13 has no plaintext, so the 16 bytes are the tag alone and open must return an empty
  // string.
  auto empty = cipher.open(nonce + from_hex("530f8afbc74536b9a963b4f1c4cb738b"), "");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
  // Test case 14 encrypts one zero block: 16 ciphertext bytes followed by 16 tag bytes.
  auto block = cipher.open(nonce + from_hex("cea7403d4d606b6e074ec5d3baf39d18"
                                            "d0d1c8a799996bf0265b98b5d48ab919"),
                           "");
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_EQ(*block, std::string(16, '\0'));
}

TEST(EnvelopeCipherTest, SealAppendsNonceCiphertextAndTag) {
  const EnvelopeCipher cipher(derive_key("k"));
  std::string out = "keep";
  ASSERT_TRUE(cipher.seal("abc", "", out).ok());
  // seal appends rather than replaces: 4 kept bytes + nonce + 3 ciphertext bytes (GCM keeps the
  // plaintext length) + tag.
  ASSERT_EQ(out.size(), 4 + kNonceSize + 3 + kTagSize);
  EXPECT_EQ(out.substr(0, 4), "keep");
  // Opening from offset 4 shows the sealed bytes stand alone, independent of what was already in
  // out.
  auto opened = cipher.open(std::string_view(out).substr(4), "");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "abc");
}

TEST(EnvelopeCipherTest, FailsOnWrongKeyAssociatedDataOrTruncation) {
  const EnvelopeCipher cipher(derive_key("right"));
  const EnvelopeCipher other(derive_key("wrong"));
  std::string sealed;
  ASSERT_TRUE(cipher.seal("secret", "header", sealed).ok());
  struct Case {
    const char* name;
    const EnvelopeCipher* cipher;
    std::string bytes;
    std::string ad;
  };
  // Every case must fail with the same message, so a caller cannot tell a wrong key from changed
  // associated data or a cut payload; the last two cases leave no ciphertext or cut into the tag.
  const Case cases[] = {
      {"wrong key", &other, sealed, "header"},
      {"other associated data", &cipher, sealed, "headeR"},
      {"no associated data", &cipher, sealed, ""},
      {"tag cut by one byte", &cipher, sealed.substr(0, sealed.size() - 1), "header"},
      {"byte appended", &cipher, sealed + "x", "header"},
      {"nonce and tag only", &cipher, sealed.substr(0, kNonceSize + kTagSize), "header"},
      {"shorter than nonce and tag", &cipher, sealed.substr(0, kNonceSize + kTagSize - 1),
       "header"},
  };
  for (const auto& c : cases) {
    auto opened = c.cipher->open(c.bytes, c.ad);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().message(), "payload authentication failed") << c.name;
  }
}

// Alternating two ciphers on one thread checks that each call uses its own cipher's key: the other
// cipher must fail, and the sealer must open its own output.
TEST(EnvelopeCipherTest, CiphersUsedInTurnOnOneThreadKeepTheirOwnKeys) {
  const EnvelopeCipher a(derive_key("a"));
  const EnvelopeCipher b(derive_key("b"));
  for (int i = 0; i < 20; ++i) {
    const EnvelopeCipher& sealer = i % 2 ? a : b;
    const EnvelopeCipher& stranger = i % 2 ? b : a;
    std::string sealed;
    ASSERT_TRUE(sealer.seal("v" + std::to_string(i), "", sealed).ok());
    EXPECT_FALSE(stranger.open(sealed, "").ok()) << i;
    auto opened = sealer.open(sealed, "");
    ASSERT_TRUE(opened.ok()) << i;
    EXPECT_EQ(*opened, "v" + std::to_string(i));
  }
}

TEST(EnvelopeCipherTest, ANewCipherNeverSealsUnderTheKeyOfADestroyedOne) {
  // Ciphers created one after another may reuse the same storage.
  std::vector<std::string> sealed(16);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Each cipher is destroyed at the end of its iteration. Its payload is opened later by a new
    // cipher built from the same derived key, so a payload sealed under some earlier cipher's key
    // would fail there.
    auto cipher = std::make_unique<EnvelopeCipher>(derive_key(std::to_string(i)));
    ASSERT_TRUE(cipher->seal("payload", "", sealed[i]).ok());
  }
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // A fresh thread has no contexts left over from earlier ciphers.
    std::thread([&] {
      const EnvelopeCipher cipher(derive_key(std::to_string(i)));
      auto opened = cipher.open(sealed[i], "");
      EXPECT_TRUE(opened.ok()) << i;
    }).join();
  }
}

// The nonce is the first kNonceSize bytes of sealed output, per the layout checked above.
std::string nonce_of(const std::string& sealed) {
  return sealed.substr(0, kNonceSize);
}

TEST(EnvelopeCipherTest, NoncesAreNeverRepeatedAcrossCallsAndThreads) {
  const EnvelopeCipher cipher(derive_key("k"));
  constexpr int kThreads = 4;
  constexpr int kSeals = 300;  // several refills of every thread's nonces
  std::vector<std::vector<std::string>> nonces(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kSeals; ++i) {
        std::string sealed;
        // A failed seal is not recorded, so the size check below counts it as a failure instead of
        // hiding it.
        if (cipher.seal("x", "", sealed).ok()) nonces[t].push_back(nonce_of(sealed));
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> distinct;
  for (const auto& list : nonces) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kSeals));
    distinct.insert(list.begin(), list.end());
  }
  // 4 × 300 = 1200 distinct nonces are needed; any repeat, within one thread or between threads,
  // shrinks the set.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kSeals));
}

TEST(EnvelopeCipherTest, AForkedChildNeverReusesItsParentsNextNonce) {
  const EnvelopeCipher cipher(derive_key("k"));
  std::string first;
  ASSERT_TRUE(cipher.seal("before fork", "", first).ok());  // this thread now holds nonces

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // After fork the child holds a copy of the parent's memory, including the nonces this thread
  // already held; the child seals once and sends the bytes back through the pipe.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::string sealed;
    const bool ok = cipher.seal("child", "", sealed).ok();
    const bool written = ok && write(pipe_fds[1], sealed.data(), sealed.size()) ==
                                   static_cast<ssize_t>(sealed.size());
    // _exit skips atexit handlers and static destructors in the child, so only the exit code
    // reports back.
    _exit(written ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string from_child;
  char buffer[256];
  // Reads until end of file, which comes once the child exits, because the parent closed its own
  // write end above; without that close this loop would not end.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string parent;
  ASSERT_TRUE(cipher.seal("parent", "", parent).ok());
  // 5 is the length of "child".
  ASSERT_EQ(from_child.size(), kNonceSize + 5 + kTagSize);
  // The child's nonce must differ from the parent's next seal after the fork and from the one made
  // before it.
  EXPECT_NE(nonce_of(from_child), nonce_of(parent));
  EXPECT_NE(nonce_of(from_child), nonce_of(first));
  // The parent can open the child's payload, so the child sealed under the same key.
  auto opened = cipher.open(from_child, "");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "child");
}

// EXPECT_EXIT runs the block in a child process; exit code 0 means seal and open both worked and
// the exit itself finished normally with the static cipher still alive.
TEST(EnvelopeCipherTest, AStaticCipherUsedOnTheMainThreadSurvivesProcessExit) {
  // Thread-local destructors run before static ones at exit.
  EXPECT_EXIT(
      {
        static const EnvelopeCipher cipher(derive_key("k"));
        std::string sealed;
        std::exit(cipher.seal("x", "", sealed).ok() && cipher.open(sealed, "").ok() ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// A moved-from cipher must fail both seal and open, while the moved-to cipher opens what was
// sealed before the move.
TEST(EnvelopeCipherTest, MovedFromCipherFailsAndMovedToCipherWorks) {
  EnvelopeCipher first(derive_key("k"));
  std::string sealed;
  ASSERT_TRUE(first.seal("x", "", sealed).ok());
  EnvelopeCipher second(std::move(first));
  std::string ignored;
  EXPECT_FALSE(first.seal("x", "", ignored).ok());  // NOLINT(bugprone-use-after-move)
  // The failed seal wrote nothing to its output.
  EXPECT_TRUE(ignored.empty());
  EXPECT_FALSE(first.open(sealed, "").ok());  // NOLINT(bugprone-use-after-move)
  auto opened = second.open(sealed, "");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "x");
}

}  // namespace
}  // namespace zorvane::envelope
