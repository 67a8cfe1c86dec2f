#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace crypto {

void Wipe(std::string& s) {
  // The whole capacity: shorter contents may have left older bytes behind.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace crypto
