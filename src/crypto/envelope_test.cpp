#include "crypto/envelope.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "crypto/envelope_internal.h"
#include "tests/support/timing.h"

namespace crypto {
namespace {

constexpr std::string_view kDecryptFailed =
    "decryption failed (wrong passphrase or corrupted data): ";

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Made outside this code base: the key with the argon2 reference tool
//   printf %s 'correct horse battery staple' |
//     argon2 orv-relay-salt16 -id -t 1 -k 65536 -p 4 -l 32 -r
//   = 2c8cbc66c3ce0ae44b81fcdb4e2831d4652ef1d5e9c2f4b0f7e280412f3add2d
// and the sealing with Python's cryptography AESGCM (ciphertext cross-checked
// with `openssl enc -aes-256-ctr` from counter block nonce|00000002).
constexpr std::string_view kVectorPassphrase = "correct horse battery staple";
constexpr std::string_view kVectorSalt = "orv-relay-salt16";
constexpr std::string_view kVectorNonce = "nonce-012345";
constexpr std::string_view kVectorPlaintext = "The relay never looks inside a payload.";
constexpr std::string_view kVectorEnvelopeHex =
    "6f72762d72656c61792d73616c743136"  // salt
    "6e6f6e63652d303132333435"          // nonce
    "a97359ba4a26c7fdf5070b06be1ee61567aaba41171dcac9ac09fbcb9b8d0da4"
    "6a390d0b142990"                     // ciphertext
    "f5209d12b7d43f71b05f4e44e93b67f6";  // tag

TEST(EnvelopeTest, RoundTripsAndSizes) {
  struct Case {
    const char* name;
    std::string plaintext;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "hello relay"},
      {"binary with zeros", std::string("\0\x01\xff\0", 4)},
      {"several blocks", std::string(1000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = Encrypt(c.plaintext, "passphrase");
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(sealed.value().size(), c.plaintext.size() + 44);
    auto opened = Decrypt(sealed.value(), "passphrase");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value(), c.plaintext);
  }
}

TEST(EnvelopeTest, SealingTwiceGivesDifferentEnvelopes) {
  auto a = Encrypt("same", "passphrase");
  auto b = Encrypt("same", "passphrase");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value().substr(0, kSaltSize), b.value().substr(0, kSaltSize));
  EXPECT_NE(a.value().substr(kSaltSize, kNonceSize), b.value().substr(kSaltSize, kNonceSize));
  EXPECT_EQ(Decrypt(a.value(), "passphrase").value(), "same");
  EXPECT_EQ(Decrypt(b.value(), "passphrase").value(), "same");
}

TEST(EnvelopeTest, Refusals) {
  auto sealed = Encrypt("secret", "passphrase");
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    std::string data;
    std::string passphrase;
    std::string want;  // whole message, or its prefix when it ends in ": "
  };
  const Case cases[] = {
      {"empty passphrase before length", std::string(10, 'x'), "", "passphrase must not be empty"},
      {"43 bytes", std::string(43, '\0'), "passphrase", "ciphertext too short"},
      {"empty data", "", "passphrase", "ciphertext too short"},
      {"44 bytes not sealed", std::string(44, '\0'), "passphrase", std::string(kDecryptFailed)},
      {"wrong passphrase", sealed.value(), "passphrasf", std::string(kDecryptFailed)},
      {"trailing blank", sealed.value(), "passphrase ", std::string(kDecryptFailed)},
      {"truncated", sealed.value().substr(0, sealed.value().size() - 1), "passphrase",
       std::string(kDecryptFailed)},
      {"extended", sealed.value() + "x", "passphrase", std::string(kDecryptFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Decrypt(c.data, c.passphrase);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.value().empty());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(opened.error().message().starts_with(c.want)) << opened.error().message();
      EXPECT_TRUE(opened.error().cause()) << "the cause must stay reachable";
    } else {
      EXPECT_EQ(opened.error().message(), c.want);
    }
  }

  auto refused = Encrypt("x", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "passphrase must not be empty");
}

TEST(EnvelopeTest, EveryFlippedBitIsRejected) {
  // Keep Argon2's 64 MiB in the heap between calls, so that the hundreds of derivations
  // below do not each map and fault in fresh pages (a test-speed matter only).
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  auto sealed = Encrypt("x", "pw");  // salt, nonce, one ciphertext byte, tag
  ASSERT_TRUE(sealed.ok());
  const std::string& env = sealed.value();
  // Sanitizer builds run Argon2 many times slower: there, one bit per byte (rotating
  // through the bit positions) still covers salt, nonce, ciphertext and tag.
  const int bitStep = testsupport::kSlowdown > 1 ? 8 : 1;
  for (std::size_t i = 0; i < env.size(); ++i) {
    for (int bit = static_cast<int>(i % bitStep); bit < 8; bit += bitStep) {
      std::string bad = env;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      auto opened = Decrypt(bad, "pw");
      ASSERT_FALSE(opened.ok()) << "byte " << i << " bit " << bit;
      ASSERT_TRUE(opened.error().message().starts_with(kDecryptFailed));
      ASSERT_TRUE(opened.value().empty());
    }
  }
}

TEST(EnvelopeTest, OpensIndependentlyMadeVector) {
  auto opened = Decrypt(fromHex(kVectorEnvelopeHex), kVectorPassphrase);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened.value(), kVectorPlaintext);
}

TEST(EnvelopeTest, ReproducesIndependentlyMadeVector) {
  auto sealed = internal::sealWith(kVectorPlaintext, kVectorPassphrase, kVectorSalt, kVectorNonce);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed.value(), fromHex(kVectorEnvelopeHex));
}

}  // namespace
}  // namespace crypto
