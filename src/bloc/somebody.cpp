/*
 * Keeps a process-wide registry of Somebody objects, indexed twice: by numeric ID and by SUID,
 * both in maps under somebodyMutex that point to the same shared objects. Each Somebody guards its
 * own settings, certificate binding, device token, notification book and message batch with its
 * own mu_. Its mutators call NoteClientChanged only when a value actually changes; RestoreSettings
 * is the exception and never calls it. New IDs come from an atomic counter that holds the highest
 * ID issued or restored, so a fresh ID is one above it. PrintSomebodys calls Read while holding
 * somebodyMutex, which nests a Somebody's mu_ inside the registry lock.
 */
#include "bloc/somebody.h"

#include <fmt/format.h>

#include <algorithm>

#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/notify.h"
#include "utilz/clock.h"
#include "utilz/logz.h"

namespace bloc {

namespace {

utilz::SharedMutex somebodyMutex;
// Both maps must hold the same objects. addSomebodyUnsafe is the only place that inserts into
// them, and it always inserts into both.
std::unordered_map<uint32_t, SomebodyPtr> somebodyIDMap ABSL_GUARDED_BY(somebodyMutex);
std::unordered_map<std::string, SomebodyPtr> somebodySUIDMap ABSL_GUARDED_BY(somebodyMutex);
// The first ID issued is 1, because fetch_add returns the old value 0 and one is added to it.
std::atomic<uint32_t> clientIdCounter{0};

SomebodyPtr createSomebody(const std::string& suid) {
  utilz::Logv("Somebody", "Creating new Somebody");
  return std::make_shared<Somebody>(clientIdCounter.fetch_add(1) + 1, suid);
}

// Caller holds somebodyMutex as writer.
void addSomebodyUnsafe(const SomebodyPtr& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(somebodyMutex) {
  // operator[] overwrites any existing mapping for the same ID or SUID instead of failing.
  somebodyIDMap[s->ID] = s;
  somebodySUIDMap[s->SUID] = s;
}

std::string joinIDs(const std::vector<uint32_t>& ids) {
  // For example, {3, 7} is formatted as "[3 7]".
  return fmt::format("[{}]", fmt::join(ids, " "));
}

}  // namespace

// The delivery mode is read from Config.AckedDelivery once, at construction, so a later change to
// the config does not affect existing objects.
Somebody::Somebody(uint32_t id, std::string suid)
    : ID(id),
      SUID(std::move(suid)),
      delivery(std::make_shared<Delivery>(id, Delivery::Env{
                                                  .limits = ConfiguredDeliveryLimits,
                                                  .requeuedOffline = NotifyQueued,
                                                  .mode = Config.AckedDelivery
                                                              ? DeliveryMode::kAcked
                                                              : DeliveryMode::kLive,
                                              })) {}

void Somebody::SetRelayAlias(std::string alias) {
  utilz::WriterLock lock(mu_);
  // The comparison happens before the move, so a notification is sent only when the alias really
  // differs.
  if (relayAlias_ != alias) NoteClientChanged(ID);
  relayAlias_ = std::move(alias);
}

// `*previous` always receives the fingerprint held before the call. An admin call releases any
// binding. Other callers bind an empty slot, are kept if their fingerprint matches, and are
// refused otherwise. For example, with "A" bound, a call with "B" returns kRefused and leaves "A"
// in place.
Somebody::Claim Somebody::ClaimCertificate(const std::string& fingerprint, Caller caller,
                                           std::string* previous) {
  utilz::WriterLock lock(mu_);
  *previous = certFingerprint_;
  if (caller == Caller::kAdmin) {
    if (certFingerprint_.empty()) return Claim::kKept;
    certFingerprint_.clear();
    NoteClientChanged(ID);
    return Claim::kReleased;
  }
  if (certFingerprint_.empty()) {
    certFingerprint_ = fingerprint;
    NoteClientChanged(ID);
    return Claim::kBound;
  }
  return certFingerprint_ == fingerprint ? Claim::kKept : Claim::kRefused;
}

bool Somebody::IsBoundTo(std::string_view fingerprint) const {
  utilz::ReaderLock lock(mu_);
  // An empty fingerprint never matches, so an unbound Somebody is not reported as bound to "".
  return !fingerprint.empty() && certFingerprint_ == fingerprint;
}

void Somebody::SetChannels(std::vector<uint32_t> channelIDs) {
  utilz::WriterLock lock(mu_);
  if (channels_ == channelIDs) return;
  channels_ = std::move(channelIDs);
  NoteClientChanged(ID);
}

bool Somebody::IsMember(uint32_t channelID) const {
  utilz::ReaderLock lock(mu_);
  return std::find(channels_.begin(), channels_.end(), channelID) != channels_.end();
}

void Somebody::SetChannelSettings(uint32_t channelID, SomebodyChannelMetadata settings) {
  utilz::WriterLock lock(mu_);
  // try_emplace default-constructs a new slot. Adding a new channel always counts as a change,
  // even when the settings equal the defaults.
  auto [it, added] = channelSettings_.try_emplace(channelID);
  if (!added && it->second == settings) return;
  it->second = std::move(settings);
  NoteClientChanged(ID);
}

bool Somebody::WantsNotificationsFor(uint32_t channelID) const {
  utilz::ReaderLock lock(mu_);
  auto it = channelSettings_.find(channelID);
  // A channel without stored settings gets notifications by default.
  return it == channelSettings_.end() || it->second.NotificationEnabled;
}

void Somebody::SetDeviceToken(std::string token) {
  utilz::WriterLock lock(mu_);
  // A repeated token still passes through this check when the error flag is set, so that
  // re-registering clears the error.
  if (fcmToken_ == token && !fcmTokenError_) return;
  fcmToken_ = std::move(token);
  fcmTokenError_ = false;
  NoteClientChanged(ID);
}

bool Somebody::DropDeviceTokenIfSame(const std::string& token) {
  utilz::WriterLock lock(mu_);
  // Only the token that is still current is dropped, so a newer token set in the meantime
  // survives. Dropping also raises the error flag.
  if (fcmToken_ != token) return false;
  fcmToken_.clear();
  fcmTokenError_ = true;
  NoteClientChanged(ID);
  return true;
}

void Somebody::ForgetDevice() {
  utilz::WriterLock lock(mu_);
  book_.Reset();  // not stored
  if (fcmToken_.empty()) return;
  fcmToken_.clear();
  NoteClientChanged(ID);
}

bool Somebody::HasDeviceToken(const std::string& token) const {
  utilz::ReaderLock lock(mu_);
  return fcmToken_ == token;
}

bool Somebody::GetAndClearFCMTokenError() {
  utilz::WriterLock lock(mu_);
  // The read and the clear happen under one lock, so only one caller sees `true` for each error.
  bool old = fcmTokenError_;
  fcmTokenError_ = false;
  if (old) NoteClientChanged(ID);
  return old;
}

Somebody::View Somebody::Read() const {
  utilz::ReaderLock lock(mu_);
  // The view copies the channel list, so callers can use it after the lock is released.
  return {!fcmToken_.empty(), channels_};
}

SomebodySettings Somebody::Settings() const {
  utilz::ReaderLock lock(mu_);
  SomebodySettings out;
  out.relayAlias = relayAlias_;
  out.fcmToken = fcmToken_;
  out.fcmTokenError = fcmTokenError_;
  out.channels = channels_;
  out.channelSettings.insert(channelSettings_.begin(), channelSettings_.end());
  out.certFingerprint = certFingerprint_;
  return out;
}

void Somebody::RestoreSettings(SomebodySettings settings) {
  utilz::WriterLock lock(mu_);
  relayAlias_ = std::move(settings.relayAlias);
  fcmToken_ = std::move(settings.fcmToken);
  fcmTokenError_ = settings.fcmTokenError;
  channels_ = std::move(settings.channels);
  channelSettings_.clear();
  // The existing settings are cleared first, so channels missing from `settings` do not keep stale
  // metadata. No change notification is sent.
  for (auto& [id, md] : settings.channelSettings) channelSettings_[id] = std::move(md);
  certFingerprint_ = std::move(settings.certFingerprint);
}

uint32_t Somebody::AckMessagesUpTo(uint64_t lastSeq) {
  utilz::WriterLock lock(mu_);
  bool emptied = false;
  uint64_t acked = 0;
  std::vector<uint64_t> records;
  // The delivery ack runs under mu_, so the notification book reset below happens together with
  // the queue becoming empty.
  uint32_t cleared = delivery->AckMessagesUpTo(lastSeq, &emptied, &acked, &records);
  if (emptied) book_.Reset();
  if (acked != 0) {
    // The journal is told only when something was acked and a journal exists.
    if (Journal* j = CurrentJournal()) j->Acked(ID, acked, records);
  }
  return cleared;
}

void Somebody::ResetNotificationState() {
  utilz::WriterLock lock(mu_);
  book_.Reset();
}

// Returns true only for the message that opens a batch; that call also starts the batch timer.
// Later messages just increment the count until EndMessageBatch closes the batch.
bool Somebody::CountSentMessage(const std::function<utilz::TimerHandle()>& startTimer) {
  utilz::WriterLock lock(mu_);
  if (batch_.open) {
    ++batch_.count;
    return false;
  }
  batch_.open = true;
  batch_.count = 1;
  batch_.first = utilz::CurrentClock().SteadyNow();
  // A timer left from an earlier batch is stopped before its handle is replaced.
  if (batch_.timer) batch_.timer->Stop();
  batch_.timer = startTimer();
  return true;
}

Somebody::Batch Somebody::EndMessageBatch() {
  utilz::WriterLock lock(mu_);
  Batch b;
  b.count = batch_.count;
  // The elapsed time is measured from the batch's first message, in seconds, on the steady clock.
  b.seconds =
      std::chrono::duration<double>(utilz::CurrentClock().SteadyNow() - batch_.first).count();
  batch_.open = false;
  batch_.count = 0;
  // The handle is dropped without calling Stop.
  batch_.timer.reset();
  return b;
}

Somebody::TimersStopped Somebody::StopTimers() {
  utilz::WriterLock lock(mu_);
  NotificationBook::Stopped n = book_.StopTimers();
  // The batch field is set to 1 only if a batch timer was present and got stopped.
  TimersStopped out{n.generic, n.channel, 0};
  if (batch_.timer) {
    batch_.timer->Stop();
    batch_.timer.reset();
    out.batch = 1;
  }
  return out;
}

SomebodyPtr GetSomebody(uint32_t id) {
  utilz::ReaderLock lock(somebodyMutex);
  auto it = somebodyIDMap.find(id);
  // Returns nullptr for an unknown ID.
  return it == somebodyIDMap.end() ? nullptr : it->second;
}

// The result follows the order of `ids`. It skips `except` and unknown IDs, and repeats an object
// for each repeated ID.
std::vector<SomebodyPtr> GetSomebodys(const std::vector<uint32_t>& ids, uint32_t except) {
  std::vector<SomebodyPtr> out;
  out.reserve(ids.size());
  utilz::ReaderLock lock(somebodyMutex);
  for (uint32_t id : ids) {
    if (id == except) continue;
    if (auto it = somebodyIDMap.find(id); it != somebodyIDMap.end()) out.push_back(it->second);
  }
  return out;
}

SomebodyPtr CreateActivateSomebody(const std::string& suid) {
  utilz::WriterLock lock(somebodyMutex);
  // A known SUID returns the existing object unchanged, so a given SUID never gets a second ID
  // through this path.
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
  utilz::WriterLock lock(somebodyMutex);
  auto s = std::make_shared<Somebody>(id, suid);
  addSomebodyUnsafe(s);
  // The counter is raised to at least `id`, so later fresh IDs do not collide with restored ones.
  // For example, with the counter at 5, restoring ID 9 raises it to 9 and the next new ID is 10,
  // while restoring ID 3 leaves it at 5. On failure, compare_exchange_weak reloads `seen`, and the
  // loop ends once `seen` is at least `id`.
  uint32_t seen = clientIdCounter.load();
  while (seen < id && !clientIdCounter.compare_exchange_weak(seen, id)) {
  }
  return s;
}

SomebodyPtr RestoreSomebody(const std::string& suid, const std::function<void(Somebody&)>& init,
                            bool* created) {
  utilz::WriterLock lock(somebodyMutex);
  if (auto it = somebodySUIDMap.find(suid); it != somebodySUIDMap.end()) {
    *created = false;
    return it->second;
  }
  auto s = std::make_shared<Somebody>(clientIdCounter.fetch_add(1) + 1, suid);
  // init runs before the object is added to the maps, while somebodyMutex is held, so no lookup
  // can see a half-initialised object.
  init(*s);
  addSomebodyUnsafe(s);
  *created = true;
  return s;
}

void RemoveSomebody(uint32_t id) {
  utilz::WriterLock lock(somebodyMutex);
  auto it = somebodyIDMap.find(id);
  if (it == somebodyIDMap.end()) return;
  SomebodyPtr s = it->second;
  somebodyIDMap.erase(it);
  // An object with an empty SUID is not looked up in the SUID map.
  if (!s->SUID.empty()) somebodySUIDMap.erase(s->SUID);
  NoteClientChanged(id);
  utilz::Logv("Somebody", "Removed Somebody ID={} SUID={} (device reuse detected)", s->ID, s->SUID);
}

std::vector<SomebodyPtr> AllSomebodys() {
  utilz::ReaderLock lock(somebodyMutex);
  std::vector<SomebodyPtr> out;
  out.reserve(somebodyIDMap.size());
  // The result copies the shared pointers, so callers can use them after the registry lock is
  // released.
  for (const auto& [id, s] : somebodyIDMap) out.push_back(s);
  return out;
}

void PrintSomebodys() {
  if (Config.NoRegistryDump) return;
  utilz::Logv("Somebodys", "Printing Somebodys");
  std::string out;
  {
    // The text is built under the reader lock and written only after the lock is released.
    utilz::ReaderLock lock(somebodyMutex);
    for (const auto& [key, s] : somebodyIDMap) {
      const Somebody::View v = s->Read();
      fmt::format_to(std::back_inserter(out),
                     "{}  ID:{}  SUID:{}  Online:{}  Token:{}  Msgs:{}  Channels:{}\n", key, s->ID,
                     s->SUID, s->delivery->Online(), v.hasToken, s->delivery->QueuedCount(),
                     joinIDs(v.channels));
    }
  }
  utilz::WriteStdout(out);
}

void resetSomebodysForTest() {
  utilz::WriterLock lock(somebodyMutex);
  somebodyIDMap.clear();
  somebodySUIDMap.clear();
  // Resetting the counter makes the next created ID 1 again.
  clientIdCounter = 0;
}

}  // namespace bloc
