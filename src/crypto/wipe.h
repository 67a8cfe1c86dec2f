// Wiping secrets from memory once they are no longer needed.
#pragma once

#include <string>

namespace crypto {

// Overwrites every byte of `s` (OPENSSL_cleanse, which the compiler cannot drop)
// and leaves it empty.
void Wipe(std::string& s);

}  // namespace crypto
