// The connection picture as a client reads it: the PNG chunk walk to the "oRVs" chunk,
// then the sealed package (opened with the fuzz build's cheap key derivation) and its
// protobuf record. Property: a chunk injected into a picture without one is read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "crypto/envelope.h"
#include "pngpack/chunk.h"
#include "relay_config/relay_config.pb.h"

// Protobuf logs every string field that is not UTF-8; the inputs are full of them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sealed = pngpack::ReadChunk(in, pngpack::kPackageChunkType);
  if (sealed.ok()) {
    if (auto opened = crypto::Decrypt(sealed.value(), "fuzz-share-password"); opened.ok()) {
      relay_config::RelayConnectionPackage pkg;
      (void)pkg.ParseFromString(opened.value());
    }
    return 0;
  }
  if (sealed.error().message().find("not found") == std::string::npos) return 0;
  constexpr std::string_view kPayload = "sealed package bytes";
  auto injected = pngpack::InjectChunkRaw(in, kPayload);
  if (!injected.ok()) return 0;
  auto back = pngpack::ReadChunk(injected.value(), pngpack::kPackageChunkType);
  if (!back.ok() || back.value() != kPayload) std::abort();
  return 0;
}
