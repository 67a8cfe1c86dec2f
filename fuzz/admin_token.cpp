// Admin token verification (EdDSA JWT) and the strict base64url under it.
// Property: a text that decodes as base64url is the one encoding of its bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "auth/base64url.h"
#include "auth/jwt.h"
#include "fuzz/fuzz_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto decoded = auth::Base64URLDecode(in); decoded.ok()) {
    if (auth::Base64URLEncode(decoded.value()) != in) std::abort();
  }

  static const auth::Ed25519PublicKey key = fuzzkey::PublicKey();
  // A fixed time, so that a seed's "exp" keeps it valid.
  const auto now = std::chrono::system_clock::from_time_t(1797323400);
  (void)auth::ValidateAdminJWT(in, std::span<const uint8_t>(key.data(), key.size()), now);
  const auth::Ed25519PublicKey keys[] = {key};
  (void)auth::IsValidAdminJWT(in, keys, "relay-fuzz", now);
  return 0;
}
