/*
 * Seals and opens passphrase envelopes: an Argon2id key over passphrase and salt drives
 * AES-256-GCM, and the output is salt, nonce, ciphertext and tag in one buffer. Encrypt draws a
 * random salt, and sealWith takes a caller's salt and nonce; both end in seal, which derives the
 * key, builds a GCM context with newGCM and writes every part in place. Decrypt splits the same
 * layout, derives the key from the stored salt and has the tag checked before returning plaintext.
 * Keys sit in Key objects that wipe themselves, and OpenSSL's per-thread error queue is drained
 * into returned errors.
 */
#include "crypto/envelope.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "crypto/envelope_internal.h"

namespace crypto {
namespace {

#ifndef ORV_FUZZ_CHEAP_KDF
// Argon2id cost in passes, KiB of memory (64 MiB) and lanes; any change gives different keys, so
// envelopes sealed before it would fail their tag check.
constexpr uint32_t kArgonTime = 1;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 4;
#else
// Fuzz builds only: a key derivation cheap enough that the framing behind it is
// reached thousands of times a second. Never in a relay or a test build.
constexpr uint32_t kArgonTime = 1;
constexpr uint32_t kArgonMemoryKiB = 8;
constexpr uint32_t kArgonLanes = 1;
#endif
// 32 bytes is the key length of AES-256.
constexpr std::size_t kKeySize = 32;
// EVP update calls take an int length; longer inputs go through in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

constexpr std::string_view kErrEmptyPassphrase = "passphrase must not be empty";
constexpr std::string_view kErrCipher = "failed to create AES cipher";
constexpr std::string_view kErrGCM = "failed to create GCM";
constexpr std::string_view kErrDecrypt = "decryption failed (wrong passphrase or corrupted data)";

// The most recent OpenSSL error of this thread as an Error (`fallback` when the
// queue is empty); clears the queue.
utilz::Error opensslError(std::string_view fallback) {
  // Keeping only the last code popped both picks the most recent error and leaves the queue empty
  // for the next caller.
  unsigned long code = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) code = e;
  if (code == 0) return utilz::Error::New(std::string(fallback));
  // ERR_error_string_n truncates to the buffer and NUL-terminates, so messages are capped at 255
  // characters.
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return utilz::Error::New(buf.data());
}

// A key that wipes itself.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

utilz::Error deriveKey(std::string_view passphrase, std::string_view salt, Key& key) {
  // Fills all 32 key bytes; a status other than ARGON2_OK becomes a wrapped error carrying
  // argon2's own message.
  int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, passphrase.data(),
                             passphrase.size(), salt.data(), salt.size(), key.bytes.data(),
                             key.bytes.size());
  if (rc != ARGON2_OK) {
    return utilz::Error::Wrap("failed to derive key", utilz::Error::New(argon2_error_message(rc)));
  }
  return {};
}

enum class Direction { kSeal, kOpen };

// An AES-256-GCM context keyed with `key` and set up for a kNonceSize nonce.
utilz::Result<CtxPtr> newGCM(const Key& key, Direction dir) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return utilz::Error::Wrap(kErrCipher, opensslError("cannot allocate cipher context"));
  const int enc = dir == Direction::kSeal ? 1 : 0;
  // The nonce is left null here: only the key and direction are set now, and seal and Decrypt
  // install the nonce later with a second init call.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr, enc) !=
      1) {
    return utilz::Error::Wrap(kErrCipher, opensslError("cannot set AES-256 key"));
  }
  // The nonce length has to be fixed before a nonce is installed.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1) {
    return utilz::Error::Wrap(kErrGCM, opensslError("cannot set GCM nonce size"));
  }
  return ctx;
}

// Runs `in` through the cipher into `out` (same length). False on failure.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  // GCM is a stream mode, so every update must write exactly the bytes it reads; anything else
  // counts as failure. Pieces of at most 2^30 bytes keep the int cast in range: 3 GiB goes as
  // three 1 GiB updates.
  for (std::size_t off = 0; off < in.size();) {
    const std::size_t n = std::min(kMaxPiece, in.size() - off);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + off, &outl, bytes(in) + off, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(outl) != n) {
      return false;
    }
    off += n;
  }
  return true;
}

utilz::Result<std::string> seal(std::string_view plaintext, std::string_view passphrase,
                                std::string_view salt, const std::string* fixed_nonce) {
  Key key;
  if (utilz::Error err = deriveKey(passphrase, salt, key)) return err;
  utilz::Result<CtxPtr> ctx = newGCM(key, Direction::kSeal);
  if (!ctx.ok()) return ctx.error();

  // Sized once so the nonce, body and tag pointers into it stay valid. For a 5-byte plaintext: 49
  // bytes, salt at 0, nonce at 16, body at 28, tag at 33.
  std::string out(kEnvelopeOverhead + plaintext.size(), '\0');
  std::copy(salt.begin(), salt.end(), out.begin());
  unsigned char* nonce = bytes(out) + kSaltSize;
  if (fixed_nonce != nullptr) {
    std::copy(fixed_nonce->begin(), fixed_nonce->end(), nonce);
  } else if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return utilz::Error::Wrap("failed to generate nonce",
                              opensslError("secure random source failed"));
  }

  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plaintext.size();
  int outl = 0;
  // Null cipher and key keep those from newGCM and only install the nonce; -1 keeps the direction.
  // Final writes no bytes for GCM but has to run before GET_TAG yields the tag.
  if (EVP_CipherInit_ex(ctx.value().get(), nullptr, nullptr, nullptr, nonce, -1) != 1 ||
      !cipherUpdate(ctx.value().get(), plaintext, body) ||
      EVP_CipherFinal_ex(ctx.value().get(), tag, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.value().get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          tag) != 1) {
    return utilz::Error::Wrap("failed to seal data", opensslError("AES-GCM sealing failed"));
  }
  return out;
}

}  // namespace

utilz::Result<std::string> Encrypt(std::string_view plaintext, std::string_view passphrase) {
  // Refused before any random bytes are drawn or a key is derived.
  if (passphrase.empty()) return utilz::Error::New(std::string(kErrEmptyPassphrase));
  std::array<unsigned char, kSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return utilz::Error::Wrap("failed to generate salt",
                              opensslError("secure random source failed"));
  }
  return seal(plaintext, passphrase,
              std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()), nullptr);
}

utilz::Result<std::string> Decrypt(std::string_view data, std::string_view passphrase) {
  if (passphrase.empty()) return utilz::Error::New(std::string(kErrEmptyPassphrase));
  if (data.size() < kEnvelopeOverhead) return utilz::Error::New("ciphertext too short");

  Key key;
  // The key comes from the first kSaltSize bytes, the salt stored by seal.
  if (utilz::Error err = deriveKey(passphrase, data.substr(0, kSaltSize), key)) return err;
  utilz::Result<CtxPtr> ctx = newGCM(key, Direction::kOpen);
  if (!ctx.ok()) return ctx.error();

  const std::string_view rest = data.substr(kSaltSize);
  if (rest.size() < kNonceSize + kTagSize) {
    return utilz::Error::New("ciphertext too short after salt");
  }
  const std::string_view nonce = rest.substr(0, kNonceSize);
  // Everything between the nonce and the last 16 bytes; with exactly 44 bytes the body is empty
  // and only the tag is checked.
  const std::string_view body = rest.substr(kNonceSize, rest.size() - kNonceSize - kTagSize);
  std::string tag(rest.substr(rest.size() - kTagSize));

  std::string plain(body.size(), '\0');
  int outl = 0;
  // The expected tag has to be set before Final, which compares it and fails on mismatch. Update
  // has already written plaintext by then, unauthenticated until Final succeeds.
  const bool ok =
      EVP_CipherInit_ex(ctx.value().get(), nullptr, nullptr, nullptr, bytes(nonce), -1) == 1 &&
      cipherUpdate(ctx.value().get(), body, bytes(plain)) &&
      EVP_CIPHER_CTX_ctrl(ctx.value().get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_CipherFinal_ex(ctx.value().get(), bytes(plain) + plain.size(), &outl) == 1;
  if (!ok) {
    // Unauthenticated bytes are wiped and the error queue cleared, so a later opensslError does
    // not report this failure; the message is the same whichever step failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return utilz::Error::Wrap(kErrDecrypt, utilz::Error::New("message authentication failed"));
  }
  return plain;
}

namespace internal {

utilz::Result<std::string> sealWith(std::string_view plaintext, std::string_view passphrase,
                                    std::string_view salt, std::string_view nonce) {
  if (passphrase.empty()) return utilz::Error::New(std::string(kErrEmptyPassphrase));
  // The sizes are checked here because seal copies salt and nonce into fixed slots of its output.
  if (salt.size() != kSaltSize || nonce.size() != kNonceSize) {
    return utilz::Error::New("salt or nonce of the wrong size");
  }
  // seal takes the nonce as a pointer to a string, with null meaning a fresh random one.
  const std::string fixed_nonce(nonce);
  return seal(plaintext, passphrase, salt, &fixed_nonce);
}

}  // namespace internal
}  // namespace crypto
