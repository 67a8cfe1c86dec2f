#include "bloc/somebody.h"

#include <fmt/format.h>

#include <mutex>

#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "utilz/logz.h"

namespace bloc {

namespace {

std::shared_mutex somebodyMutex;
std::unordered_map<uint32_t, SomebodyPtr> somebodyIDMap ABSL_GUARDED_BY(somebodyMutex);
std::unordered_map<std::string, SomebodyPtr> somebodySUIDMap ABSL_GUARDED_BY(somebodyMutex);
std::atomic<uint32_t> clientIdCounter{0};

SomebodyPtr createSomebody(const std::string& suid) {
  utilz::Logv("Somebody", "Creating new Somebody");
  return std::make_shared<Somebody>(clientIdCounter.fetch_add(1) + 1, suid);
}

// Caller holds somebodyMutex as writer.
void addSomebodyUnsafe(const SomebodyPtr& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(somebodyMutex) {
  somebodyIDMap[s->ID] = s;
  somebodySUIDMap[s->SUID] = s;
}

std::string joinIDs(const std::vector<uint32_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, " "));
}

}  // namespace

void Somebody::SetFCMToken(std::string token) {
  std::unique_lock lock(mu);
  FCMToken = std::move(token);
  NoteClientChanged(ID);
}

void Somebody::ClearFCMTokenError() {
  std::unique_lock lock(mu);
  if (FCMTokenError) NoteClientChanged(ID);
  FCMTokenError = false;
}

bool Somebody::GetAndClearFCMTokenError() {
  std::unique_lock lock(mu);
  bool old = FCMTokenError;
  FCMTokenError = false;
  if (old) NoteClientChanged(ID);
  return old;
}

void Somebody::SetRelayAlises(std::string alias) {
  std::unique_lock lock(mu);
  if (RelayAlias != alias) NoteClientChanged(ID);
  RelayAlias = std::move(alias);
}

Somebody::Claim Somebody::ClaimCertificate(const std::string& fingerprint, Caller caller,
                                           std::string* previous) {
  std::unique_lock lock(mu);
  *previous = CertFingerprint;
  if (caller == Caller::kAdmin) {
    if (CertFingerprint.empty()) return Claim::kKept;
    CertFingerprint.clear();
    NoteClientChanged(ID);
    return Claim::kReleased;
  }
  if (CertFingerprint.empty()) {
    CertFingerprint = fingerprint;
    NoteClientChanged(ID);
    return Claim::kBound;
  }
  return CertFingerprint == fingerprint ? Claim::kKept : Claim::kRefused;
}

bool Somebody::IsBoundTo(std::string_view fingerprint) const {
  std::shared_lock lock(mu);
  return !fingerprint.empty() && CertFingerprint == fingerprint;
}

SomebodyPtr GetSomebody(uint32_t id) {
  std::shared_lock lock(somebodyMutex);
  auto it = somebodyIDMap.find(id);
  return it == somebodyIDMap.end() ? nullptr : it->second;
}

std::vector<SomebodyPtr> GetSomebodys(const std::vector<uint32_t>& ids, uint32_t except) {
  std::vector<SomebodyPtr> out;
  out.reserve(ids.size());
  std::shared_lock lock(somebodyMutex);
  for (uint32_t id : ids) {
    if (id == except) continue;
    if (auto it = somebodyIDMap.find(id); it != somebodyIDMap.end()) out.push_back(it->second);
  }
  return out;
}

SomebodyPtr CreateActivateSomebody(const std::string& suid) {
  std::unique_lock lock(somebodyMutex);
  if (auto it = somebodySUIDMap.find(suid); it != somebodySUIDMap.end()) {
    utilz::Logv("Somebody", "Somebody already exists");
    return it->second;
  }
  SomebodyPtr s = createSomebody(suid);
  addSomebodyUnsafe(s);
  NoteClientChanged(s->ID);
  return s;
}

SomebodyPtr RestoreSomebodyWithID(uint32_t id, const std::string& suid) {
  std::unique_lock lock(somebodyMutex);
  auto s = std::make_shared<Somebody>(id, suid);
  addSomebodyUnsafe(s);
  uint32_t seen = clientIdCounter.load();
  while (seen < id && !clientIdCounter.compare_exchange_weak(seen, id)) {
  }
  return s;
}

SomebodyPtr RestoreSomebody(const std::string& suid, const std::function<void(Somebody&)>& init,
                            bool* created) {
  std::unique_lock lock(somebodyMutex);
  if (auto it = somebodySUIDMap.find(suid); it != somebodySUIDMap.end()) {
    *created = false;
    return it->second;
  }
  auto s = std::make_shared<Somebody>(clientIdCounter.fetch_add(1) + 1, suid);
  init(*s);
  addSomebodyUnsafe(s);
  *created = true;
  return s;
}

void RemoveSomebody(uint32_t id) {
  std::unique_lock lock(somebodyMutex);
  auto it = somebodyIDMap.find(id);
  if (it == somebodyIDMap.end()) return;
  SomebodyPtr s = it->second;
  somebodyIDMap.erase(it);
  if (!s->SUID.empty()) somebodySUIDMap.erase(s->SUID);
  NoteClientChanged(id);
  utilz::Logv("Somebody", "Removed Somebody ID={} SUID={} (device reuse detected)", s->ID, s->SUID);
}

std::vector<SomebodyPtr> AllSomebodys() {
  std::shared_lock lock(somebodyMutex);
  std::vector<SomebodyPtr> out;
  out.reserve(somebodyIDMap.size());
  for (const auto& [id, s] : somebodyIDMap) out.push_back(s);
  return out;
}

void PrintSomebodys() {
  if (Config.NoRegistryDump) return;
  utilz::Logv("Somebodys", "Printing Somebodys");
  std::string out;
  {
    std::shared_lock lock(somebodyMutex);
    for (const auto& [key, s] : somebodyIDMap) {
      std::shared_lock rec(s->mu);
      fmt::format_to(std::back_inserter(out),
                     "{}  ID:{}  SUID:{}  Online:{}  Token:{}  Msgs:{}  Channels:{}\n", key, s->ID,
                     s->SUID, s->delivery->Online(), !s->FCMToken.empty(),
                     s->delivery->QueuedCount(), joinIDs(s->Channels));
    }
  }
  utilz::WriteStdout(out);
}

void resetSomebodysForTest() {
  std::unique_lock lock(somebodyMutex);
  somebodyIDMap.clear();
  somebodySUIDMap.clear();
  clientIdCounter = 0;
}

}  // namespace bloc
