/*
 * Keeps channel data blobs in memory under string keys, with each entry's expiry and single- or
 * multi-use option, and counts entries and bytes against Config.ShareMaxEntries and
 * Config.ShareMaxBytes. Stores, fetches, usage queries and sweeps all take sharedChannelMutex
 * exclusively, and sharedChannelBytes changes only together with the map, through eraseUnsafe, the
 * single-use fetch, the store and the test reset. Each public operation also has an overload that
 * takes `now`, so tests can control time. A periodic timer, guarded by its own cleanupMu, calls
 * cleanupSharedChannelData. The store and cleanup paths release sharedChannelMutex before they
 * log.
 */
#include "bloc/shared_channels.h"

#include <absl/base/thread_annotations.h>
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "bloc/glob_cfg.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"
#include "utilz/timer.h"

namespace bloc {

const utilz::Error ErrGlobalShareStorageFull = utilz::Error::Sentinel("global share storage full");

namespace {

using Clock = std::chrono::system_clock;

// Guards both sharedChannelData and sharedChannelBytes, so the byte count always matches the map's
// contents.
utilz::SharedMutex sharedChannelMutex;
std::unordered_map<std::string, SharedChannelData> sharedChannelData
    ABSL_GUARDED_BY(sharedChannelMutex);
// The sum of entryBytes over all entries, for example 4 for a single entry with key "far" and data
// "x".
int64_t sharedChannelBytes ABSL_GUARDED_BY(sharedChannelMutex) = 0;

// A separate lock for the ticker handle, so starting or stopping the task never holds
// sharedChannelMutex.
utilz::Mutex cleanupMu;
utilz::TimerHandle cleanupTicker ABSL_GUARDED_BY(cleanupMu);

// The cost of an entry is the key length plus the data length. CreatedAt, ExpiresAt and Options
// are not counted.
int64_t entryBytes(const std::string& uuid, const SharedChannelData& e) {
  return static_cast<int64_t>(uuid.size() + e.Data.size());
}

void eraseUnsafe(std::unordered_map<std::string, SharedChannelData>::iterator it)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(sharedChannelMutex) {
  // The bytes are subtracted before the erase, while the iterator and its data are still valid.
  sharedChannelBytes -= entryBytes(it->first, it->second);
  sharedChannelData.erase(it);
}

int sweepExpiredUnsafe(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sharedChannelMutex) {
  int removed = 0;
  for (auto it = sharedChannelData.begin(); it != sharedChannelData.end();) {
    if (it->second.ExpiresAt < now) {
      // The loop advances past the entry before erasing it, because erase invalidates the erased
      // iterator.
      auto gone = it++;
      eraseUnsafe(gone);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// now + minutes, held to the clock's range (minutes beyond what 64-bit nanoseconds
// can count expire at the range's end instead of wrapping).
Clock::time_point expiryOf(Clock::time_point now, int64_t minutes) {
  using std::chrono::nanoseconds;
  // For example, 15 minutes gives an offset of 9e11 ns.
  constexpr int64_t kNanosPerMinute = 60'000'000'000;
  const int64_t nowNs = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const int64_t maxNs = std::numeric_limits<int64_t>::max();
  const int64_t minNs = std::numeric_limits<int64_t>::min();
  int64_t offset;
  // INT32_MAX minutes is about 1.29e20 ns, which overflows int64. The offset saturates to max, and
  // the addition below then saturates to max as well.
  if (__builtin_mul_overflow(minutes, kNanosPerMinute, &offset)) {
    offset = minutes > 0 ? maxNs : minNs;
  }
  int64_t at;
  if (__builtin_add_overflow(nowNs, offset, &at)) at = offset > 0 ? maxNs : minNs;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds(at)));
}

}  // namespace

utilz::Error ShareChannelData(const std::string& uuid, std::string data, int32_t expirationMinutes,
                              int32_t options) {
  return ShareChannelData(uuid, std::move(data), expirationMinutes, options, Clock::now());
}

utilz::Error ShareChannelData(const std::string& uuid, std::string data, int32_t expirationMinutes,
                              int32_t options, Clock::time_point now) {
  const int32_t minutes =
      expirationMinutes == 0 ? kSharedDefaultExpirationMinutes : expirationMinutes;
  // Any option other than 0 is stored as given. Only kSharedSingleUse triggers deletion on fetch.
  const int32_t opt = options == 0 ? kSharedSingleUse : options;
  SharedChannelData entry{std::move(data), now, expiryOf(now, minutes), opt};
  // The entry's cost is computed before taking the lock. This is possible because the cost depends
  // only on the key and the data.
  const int64_t bytes = entryBytes(uuid, entry);
  {
    utilz::WriterLock lock(sharedChannelMutex);
    // A store under an existing key is checked as if the old entry were gone. For example, with 3
    // of 3 entries stored, replacing one gives 3-1+1 = 3, which fits.
    auto fits = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sharedChannelMutex) {
      int64_t entries = static_cast<int64_t>(sharedChannelData.size());
      int64_t held = sharedChannelBytes;
      if (auto it = sharedChannelData.find(uuid); it != sharedChannelData.end()) {
        --entries;
        held -= entryBytes(it->first, it->second);
      }
      return entries + 1 <= Config.ShareMaxEntries && held + bytes <= Config.ShareMaxBytes;
    };
    // The sweep runs only when the first check fails. If the sweep removes nothing, the store is
    // refused without re-checking, because nothing has changed.
    if (!fits() && (sweepExpiredUnsafe(now) == 0 || !fits())) {
      utilz::Loge("SharedChannel", fmt::format("Refused shared channel data for UUID {}: {}", uuid,
                                               ErrGlobalShareStorageFull.message()));
      return ErrGlobalShareStorageFull;
    }
    // The old entry is erased through eraseUnsafe so that its bytes leave the count before the new
    // entry's bytes are added.
    if (auto it = sharedChannelData.find(uuid); it != sharedChannelData.end()) eraseUnsafe(it);
    sharedChannelData.emplace(uuid, std::move(entry));
    sharedChannelBytes += bytes;
  }
  utilz::Logv("SharedChannel",
              "Shared channel data for UUID {} with expiration {} minutes, options {}", uuid,
              minutes, opt);
  return {};
}

std::optional<std::string> GetSharedChannelData(const std::string& uuid) {
  return GetSharedChannelData(uuid, Clock::now());
}

std::optional<std::string> GetSharedChannelData(const std::string& uuid, Clock::time_point now) {
  utilz::WriterLock lock(sharedChannelMutex);
  auto it = sharedChannelData.find(uuid);
  if (it == sharedChannelData.end()) return std::nullopt;
  // The comparison is strict, so an entry is still returned at exactly ExpiresAt. This matches the
  // sweep, which removes only entries with ExpiresAt < now.
  if (now > it->second.ExpiresAt) {
    eraseUnsafe(it);
    return std::nullopt;
  }
  if (it->second.Options == kSharedSingleUse) {
    utilz::Logv("SharedChannel",
                "Retrieved and deleted shared channel data for UUID {} (single-use)", uuid);
    // The bytes must be subtracted before the data is moved out. Otherwise entryBytes would read
    // the moved-from string and the count would drift.
    sharedChannelBytes -= entryBytes(it->first, it->second);
    std::string data = std::move(it->second.Data);
    sharedChannelData.erase(it);
    return data;
  }
  utilz::Logv("SharedChannel", "Retrieved shared channel data for UUID {} (multi-use)", uuid);
  // A multi-use entry stays stored, so the caller gets a copy of its data.
  return it->second.Data;
}

int cleanupSharedChannelData(Clock::time_point now) {
  int removed;
  {
    utilz::WriterLock lock(sharedChannelMutex);
    removed = sweepExpiredUnsafe(now);
  }
  // Only sweeps that remove something are logged, so a quiet store produces no periodic log lines.
  if (removed > 0) {
    utilz::Logv("SharedChannelCleanup", "Cleaned up {} expired shared channel entries", removed);
  }
  return removed;
}

void StartSharedChannelCleanup() {
  {
    utilz::MutexLock lock(cleanupMu);
    // A repeated start stops the previous ticker first, so at most one ticker handle is kept.
    if (cleanupTicker) cleanupTicker->Stop();
    cleanupTicker =
        utilz::Every(intervals.sharedCleanup, [] { cleanupSharedChannelData(Clock::now()); });
  }
  utilz::Logp("SharedChannelCleanup", "Background cleanup task started (runs every minute)");
}

SharedChannelUsage SharedChannelDataUsage() {
  // Both values are read under one lock, so the entry count and byte count describe the same
  // state.
  utilz::WriterLock lock(sharedChannelMutex);
  return {static_cast<int64_t>(sharedChannelData.size()), sharedChannelBytes};
}

void resetSharedChannelsForTest() {
  {
    utilz::MutexLock lock(cleanupMu);
    // The ticker is stopped before the map is cleared. cleanupMu is released before
    // sharedChannelMutex is taken, so the two locks are never held together.
    if (cleanupTicker) cleanupTicker->Stop();
    cleanupTicker.reset();
  }
  utilz::WriterLock lock(sharedChannelMutex);
  sharedChannelData.clear();
  sharedChannelBytes = 0;
}

}  // namespace bloc
