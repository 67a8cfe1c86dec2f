// Test seam of the passphrase envelope: sealing with a caller-chosen salt and
// nonce. Only tests include this header; production code seals through
// crypto::Encrypt, which always draws both from the secure random source.
#pragma once

#include <string>
#include <string_view>

#include "utilz/error.h"

namespace crypto::internal {

// Seals like Encrypt but with the given salt (kSaltSize bytes) and nonce
// (kNonceSize bytes). Fails when either has the wrong size.
utilz::Result<std::string> sealWith(std::string_view plaintext, std::string_view passphrase,
                                    std::string_view salt, std::string_view nonce);

}  // namespace crypto::internal
