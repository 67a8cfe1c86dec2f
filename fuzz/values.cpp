// Durations, byte sizes and integers as `start` and the configuration read them.
// Properties: a parsed duration is written back (FormatDuration) in a form that parses
// to the same value; byte sizes are never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/start.h"
#include "config/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = cmd::parseDuration(in); d.ok()) {
    auto again = cmd::parseDuration(config::FormatDuration(d.value()));
    if (!again.ok() || again.value() != d.value()) std::abort();
  }
  if (auto b = cmd::parseByteSize(in); b.ok() && b.value() < 0) std::abort();
  if (auto i = cmd::parseInt64(in); i.ok()) {
    auto again = cmd::parseInt64(std::to_string(i.value()));
    if (!again.ok() || again.value() != i.value()) std::abort();
  }
  return 0;
}
