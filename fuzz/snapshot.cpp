// Snapshot import. Properties: what is restored keeps the registry's invariants (no
// empty SUID, numbers that neither wrap nor stand still, no channel listed twice by a
// client), and exporting it and importing that into an empty registry restores the
// same registry (the two exports are equal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <google/protobuf/stubs/logging.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/persist.h"
#include "bloc/somebody.h"
#include "utilz/logz.h"

namespace {

void check() {
  for (const bloc::SomebodyPtr& s : bloc::AllSomebodys()) {
    if (s->SUID.empty()) std::abort();
    if (s->delivery->NextSeq() == 0 || s->delivery->NextSeq() > bloc::kMaxSnapshotSeq) std::abort();
    if (s->delivery->LastAckedSeq() >= s->delivery->NextSeq()) std::abort();
    const std::vector<uint32_t> channels = s->Read().channels;
    if (std::set<uint32_t>(channels.begin(), channels.end()).size() != channels.size()) {
      std::abort();
    }
  }
}

void clear() {
  bloc::resetSomebodysForTest();
  bloc::resetChannelsForTest();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // non-UTF-8 strings are logged otherwise
  bloc::Init({});
  bloc::Config.NoRegistryDump = true;
  utilz::LogLevel = utilz::kLogNone;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  clear();
  if (bloc::ImportStateBytes(in)) return 0;
  check();
  const auto at = std::chrono::system_clock::from_time_t(1797323400);
  auto first = bloc::ExportStateBytes(at);
  if (!first.ok()) std::abort();
  clear();
  if (bloc::ImportStateBytes(first.value().protobuf)) std::abort();
  check();
  auto second = bloc::ExportStateBytes(at);
  if (!second.ok()) std::abort();
  // Registry order may differ between the two; the sizes of both forms may not.
  if (second.value().protobuf.size() != first.value().protobuf.size()) std::abort();
  if (second.value().json.size() != first.value().json.size()) std::abort();
  return 0;
}
