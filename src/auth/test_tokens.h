// Test-only helpers that mint tokens with OpenSSL directly, independent of the
// code under test except for the base64url encoder (tested on its own).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/base64url.h"
#include "auth/jwt.h"

namespace auth::testing {

// An Ed25519 key pair derived from a 32-byte seed filled with `seedByte`.
class TestKey {
 public:
  explicit TestKey(uint8_t seedByte) {
    std::array<uint8_t, 32> seed;
    seed.fill(seedByte);
    pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    size_t len = publicKey_.size();
    if (!pkey_ || EVP_PKEY_get_raw_public_key(pkey_.get(), publicKey_.data(), &len) != 1) {
      throw std::runtime_error("cannot make Ed25519 test key");
    }
  }

  const Ed25519PublicKey &publicKey() const { return publicKey_; }

  // The raw 64-byte Ed25519 signature of `message`.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_{nullptr, &EVP_PKEY_free};
  Ed25519PublicKey publicKey_{};
};

// The signing input of a compact JWS: b64(header) "." b64(claims).
inline std::string SigningInput(std::string_view headerJSON, std::string_view claimsJSON) {
  return Base64URLEncode(headerJSON) + "." + Base64URLEncode(claimsJSON);
}

// A compact JWS with an Ed25519 signature by `key`.
inline std::string SignEdDSA(std::string_view headerJSON, std::string_view claimsJSON,
                             const TestKey &key) {
  std::string input = SigningInput(headerJSON, claimsJSON);
  return input + "." + Base64URLEncode(key.Sign(input));
}

// The raw HMAC-SHA-256 of `data` under `key`.
inline std::string HmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char *>(mac), len);
}

// A compact JWS with an HMAC-SHA-256 signature under `key`.
inline std::string SignHS256(std::string_view headerJSON, std::string_view claimsJSON,
                             std::string_view key) {
  std::string input = SigningInput(headerJSON, claimsJSON);
  return input + "." + Base64URLEncode(HmacSHA256(key, input));
}

}  // namespace auth::testing
