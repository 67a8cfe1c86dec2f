// The configuration JSON reader. Property: a record that parses is written back in a
// form that parses to the same record (written twice, the texts are equal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > config::kMaxConfigFileBytes) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = config::ParseConfig(in);
  if (!parsed.ok()) return 0;
  const std::string written = config::MarshalConfig(parsed.value());
  auto again = config::ParseConfig(written);
  if (!again.ok()) std::abort();
  if (config::MarshalConfig(again.value()) != written) std::abort();
  return 0;
}
