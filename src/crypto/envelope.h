// The passphrase envelope: the one sealed-file format of the relay.
//
// An envelope is salt (16 bytes) | nonce (12 bytes) | ciphertext | GCM tag (16
// bytes), raw bytes with no header. The AES-256-GCM key is derived from the
// passphrase and the salt with Argon2id (1 pass, 64 MiB, 4 lanes, 32-byte
// output); there is no additional authenticated data. An envelope is always the
// plaintext length plus kEnvelopeOverhead.
//
// Both functions are stateless and safe to call from any number of threads;
// each call derives a fresh key and needs 64 MiB of working memory while it
// does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace crypto {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEnvelopeOverhead = kSaltSize + kNonceSize + kTagSize;

// Seals `plaintext` (any bytes) under `passphrase`, used byte for byte, with a
// fresh random salt and nonce. Fails on an empty passphrase ("passphrase must
// not be empty") or when the random source or the cipher fails; on failure
// nothing is returned.
utilz::Result<std::string> Encrypt(std::string_view plaintext, std::string_view passphrase);

// Opens an envelope made by Encrypt. A wrong passphrase and altered, truncated
// or extended data are indistinguishable: both fail with "decryption failed
// (wrong passphrase or corrupted data): ...". An empty passphrase is reported
// before any test of the data. Never returns partial plaintext.
utilz::Result<std::string> Decrypt(std::string_view data, std::string_view passphrase);

}  // namespace crypto
