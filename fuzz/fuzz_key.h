// The Ed25519 key pair of the fuzz targets and their seeds: derived from a fixed
// private key, so that seed tokens verify and mutations reach the claims.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzkey {

inline constexpr std::array<uint8_t, 32> kPrivate = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

inline EVP_PKEY* privateKey() {
  static EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kPrivate.data(), kPrivate.size());
  if (key == nullptr) std::abort();
  return key;
}

inline std::array<uint8_t, 32> PublicKey() {
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(privateKey(), out.data(), &len) != 1) std::abort();
  return out;
}

inline std::string Sign(std::string_view message) {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, privateKey()) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace fuzzkey
