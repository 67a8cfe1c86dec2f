// The passphrase envelope's Decrypt. The fuzz build derives keys cheaply
// (ORV_FUZZ_CHEAP_KDF), so the framing and the GCM check are reached at a useful
// rate. Property: what opens is what the same key sealed (Encrypt then Decrypt
// gives the plaintext back), and nothing crashes on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/envelope.h"

#ifndef ORV_FUZZ_CHEAP_KDF
#error "the envelope fuzzer needs the fuzz build's key derivation"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kPassphrase = "fuzz-passphrase-0123";
  (void)crypto::Decrypt(in, kPassphrase);

  // Round trip on small inputs only: sealing costs a key derivation too.
  if (size <= 64) {
    auto sealed = crypto::Encrypt(in, kPassphrase);
    if (!sealed.ok()) std::abort();
    auto opened = crypto::Decrypt(sealed.value(), kPassphrase);
    if (!opened.ok() || opened.value() != in) std::abort();
  }
  return 0;
}
