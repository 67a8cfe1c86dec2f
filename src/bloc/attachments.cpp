/*
 * Keeps one process-wide AttachmentStore and sends every free function to it; each store method
 * takes the shared lock `mu`, and the ...Locked helpers run only while it is held exclusively. An
 * upload reserves its transfer ID with Reserve, which hands out a ticket, checks Cancelled while
 * it runs, and ends with Store or Release; both free the reservation only when the ticket matches.
 * A removed blob that a download still holds moves to `retired` and stays in totalBytes until
 * sweepRetiredLocked finds its weak pointer expired; Store, CleanupExpired and Stats sweep first.
 * A separate mutex guards the cleanup timer, which StartAttachmentCleanup creates once and
 * resetAttachmentsForTest stops.
 */
#include "bloc/attachments.h"

#include <fmt/format.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/somebody.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"
#include "utilz/timer.h"

namespace bloc {

namespace {

AttachmentStore attachmentStore;

// 1 << 20 is 1 MiB; it is read only under glibc, in initAttachmentStore.
[[maybe_unused]] constexpr int kLargeBufferBytes = 1 << 20;

// Null selects the steady clock. AttachmentNow reads it with an atomic load, so
// SetAttachmentClockForTest can swap it without a lock.
std::atomic<AttachmentClockFn> clockOverride{nullptr};

utilz::Mutex cleanupMu;
utilz::TimerHandle cleanupTicker ABSL_GUARDED_BY(cleanupMu);

// The membership rule shared by both checks.
utilz::Error validateMember(uint32_t userID, uint32_t channelID) {
  if (userID == 0 || channelID == 0) return ErrAttachmentInvalidRequest;
  if (!GetSomebody(userID)) return ErrAttachmentUnauthorized;
  ChannelPtr ch = GetChannel(channelID);
  if (!ch || !ch->HasMember(userID)) return ErrAttachmentUnauthorized;
  return {};
}

}  // namespace

// --- AttachmentStore -----------------------------------------------------------------

namespace {

// For example, a 128-byte ID passes, while a 129-byte or empty one fails.
bool validTransferID(const std::string& id) {
  return !id.empty() && id.size() <= kMaxTransferIDBytes;
}

}  // namespace

// A ticket that does not match does nothing, so a stale ticket cannot free a newer reservation
// under the same ID. Ticket 0 matches nothing because tickets start at 1.
void AttachmentStore::releaseAttachmentUploadLocked(const std::string& transferID,
                                                    UploadTicket ticket) {
  auto it = activeUploads.find(transferID);
  if (it == activeUploads.end() || it->second.ticket != ticket) return;
  uint32_t userID = it->second.userID;
  activeUploads.erase(it);
  auto user = activeByUser.find(userID);
  if (user == activeByUser.end()) return;
  // A count of 1 means this was the user's last reservation, so the entry goes and activeByUser
  // never holds a zero.
  if (user->second <= 1) {
    activeByUser.erase(user);
  } else {
    --user->second;
  }
}

// A use_count of 1 means the moved-in pointer is the only holder, so the blob dies when this
// returns and its bytes leave the total now. Otherwise a weak pointer is kept together with the
// size measured here, because the blob cannot be read once it expires.
void AttachmentStore::retireLocked(AttachmentBlobPtr blob) {
  const int64_t bytes = blob->HeldBytes();
  if (blob.use_count() == 1) {
    totalBytes -= bytes;  // freed right here
    return;
  }
  retired.emplace_back(blob, bytes);
}

void AttachmentStore::sweepRetiredLocked() {
  for (auto it = retired.begin(); it != retired.end();) {
    // An expired weak pointer means the last download has let go, so its recorded bytes leave the
    // total.
    if (it->first.expired()) {
      totalBytes -= it->second;
      it = retired.erase(it);
    } else {
      ++it;
    }
  }
}

utilz::Error AttachmentStore::Reserve(const std::string& transferID, uint32_t userID,
                                      UploadTicket* ticket) {
  if (!validTransferID(transferID) || userID == 0) return ErrAttachmentInvalidRequest;
  utilz::WriterLock lock(mu);
  // Both maps are checked, so an ID is never reserved twice and never reserved over a stored blob.
  if (blobs.contains(transferID) || activeUploads.contains(transferID)) {
    return ErrAttachmentAlreadyExists;
  }
  auto user = activeByUser.find(userID);
  int64_t count = user == activeByUser.end() ? 0 : user->second;
  // For example, with a limit of 10, a user holding 10 reservations (cancelled ones included) is
  // refused.
  if (count >= Config.AttachmentMaxConcurrentUploads) return ErrAttachmentUploadLimit;
  *ticket = ++lastTicket;
  activeUploads.emplace(transferID, Upload{.userID = userID, .ticket = *ticket});
  activeByUser[userID] = count + 1;
  return {};
}

void AttachmentStore::Release(const std::string& transferID, UploadTicket ticket) {
  utilz::WriterLock lock(mu);
  releaseAttachmentUploadLocked(transferID, ticket);
}

bool AttachmentStore::Cancelled(const std::string& transferID, UploadTicket ticket) const {
  utilz::ReaderLock lock(mu);
  auto it = activeUploads.find(transferID);
  return it == activeUploads.end() || it->second.ticket != ticket || it->second.cancelled;
}

utilz::Error AttachmentStore::Store(AttachmentBlobPtr blob, UploadTicket ticket) {
  if (!blob || !validTransferID(blob->TransferID)) return ErrAttachmentInvalidRequest;
  const std::string& id = blob->TransferID;
  utilz::WriterLock lock(mu);
  // Ticket 0 skips the reservation check; the release below then frees nothing, because no
  // reservation holds ticket 0.
  if (ticket != 0) {
    auto it = activeUploads.find(id);
    if (it == activeUploads.end() || it->second.ticket != ticket || it->second.cancelled) {
      releaseAttachmentUploadLocked(id, ticket);
      return ErrAttachmentCancelled;
    }
  }
  // The reservation is freed before the duplicate and size checks, so a refused store still ends
  // its upload's reservation.
  releaseAttachmentUploadLocked(id, ticket);
  if (blobs.contains(id)) return ErrAttachmentAlreadyExists;
  // Sweeping first lets bytes from downloads that just ended count as free for this blob.
  sweepRetiredLocked();
  int64_t newTotal = totalBytes + blob->HeldBytes();
  // The limit itself is allowed: with a limit of 120, a total of exactly 120 is stored, while 127
  // is refused.
  if (newTotal > Config.AttachmentMaxTotalBytes) return ErrAttachmentStorageFull;
  totalBytes = newTotal;
  blobs.emplace(id, std::move(blob));
  return {};
}

AttachmentBlobPtr AttachmentStore::Get(const std::string& transferID) const {
  utilz::ReaderLock lock(mu);
  auto it = blobs.find(transferID);
  return it == blobs.end() ? nullptr : it->second;
}

utilz::Error AttachmentStore::Cancel(const std::string& transferID, uint32_t userID) {
  if (transferID.empty() || userID == 0) return ErrAttachmentInvalidRequest;
  utilz::WriterLock lock(mu);
  // An ID is stored or reserved, never both, since Reserve refuses stored IDs and Store frees the
  // reservation; so at most one branch below applies.
  if (auto it = blobs.find(transferID); it != blobs.end()) {
    const AttachmentBlob& blob = *it->second;
    if (blob.FromUserID != 0 && blob.FromUserID != userID) return ErrAttachmentUnauthorized;
    // The map's own reference is moved out, so retireLocked's use_count counts only outside
    // holders besides it.
    AttachmentBlobPtr removed = std::move(it->second);
    blobs.erase(it);
    retireLocked(std::move(removed));
    return {};
  }
  if (auto it = activeUploads.find(transferID); it != activeUploads.end()) {
    if (it->second.userID != userID) return ErrAttachmentUnauthorized;
    // This only marks the reservation; it still counts against the user until the upload's own
    // Store or Release frees it.
    it->second.cancelled = true;
  }
  return {};
}

int AttachmentStore::CleanupExpired(std::chrono::nanoseconds ttl, AttachmentClock::time_point now) {
  utilz::WriterLock lock(mu);
  // The sweep runs even when ttl is 0 or less.
  sweepRetiredLocked();
  if (ttl.count() <= 0) return 0;
  int removed = 0;
  for (auto it = blobs.begin(); it != blobs.end();) {
    // The comparison is strict, so an age exactly equal to ttl survives.
    if (now - it->second->CreatedAt > ttl) {
      // The pointer is moved out first, leaving null in the entry that erase then drops.
      retireLocked(std::move(it->second));
      it = blobs.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

AttachmentStoreStats AttachmentStore::Stats() {
  // A writer lock is needed because the sweep changes retired and totalBytes.
  utilz::WriterLock lock(mu);
  sweepRetiredLocked();
  return {.blobs = blobs.size(),
          .totalBytes = totalBytes,
          .retired = retired.size(),
          .reservations = activeUploads.size(),
          .uploaders = activeByUser.size()};
}

void AttachmentStore::Clear() {
  // The blobs are released after the lock, so no destructor runs under it.
  std::unordered_map<std::string, AttachmentBlobPtr> old;
  {
    utilz::WriterLock lock(mu);
    old.swap(blobs);
    retired.clear();
    activeUploads.clear();
    activeByUser.clear();
    totalBytes = 0;
  }
}

// --- The process-wide store ----------------------------------------------------------

utilz::Error ReserveAttachmentUpload(const std::string& transferID, uint32_t userID,
                                     UploadTicket* ticket) {
  return attachmentStore.Reserve(transferID, userID, ticket);
}

void ReleaseAttachmentUpload(const std::string& transferID, UploadTicket ticket) {
  attachmentStore.Release(transferID, ticket);
}

bool AttachmentUploadCancelled(const std::string& transferID, UploadTicket ticket) {
  return attachmentStore.Cancelled(transferID, ticket);
}

utilz::Error StoreAttachment(AttachmentBlobPtr blob, UploadTicket ticket) {
  return attachmentStore.Store(std::move(blob), ticket);
}

AttachmentBlobPtr GetAttachment(const std::string& transferID) {
  return attachmentStore.Get(transferID);
}

utilz::Error CancelAttachment(const std::string& transferID, uint32_t userID) {
  return attachmentStore.Cancel(transferID, userID);
}

int CleanupExpiredAttachments(std::chrono::nanoseconds ttl) {
  return attachmentStore.CleanupExpired(ttl, AttachmentNow());
}

utilz::Error ValidateAttachmentSender(uint32_t fromUserID, uint32_t channelID) {
  return validateMember(fromUserID, channelID);
}

utilz::Error ValidateAttachmentReceiver(uint32_t userID, uint32_t channelID) {
  return validateMember(userID, channelID);
}

void StartAttachmentCleanup() {
  utilz::MutexLock lock(cleanupMu);
  if (cleanupTicker) return;
  // The first run comes one interval after this call. The callback goes through
  // CleanupExpiredAttachments, so it uses the clock from AttachmentNow.
  cleanupTicker = utilz::Every(intervals.attachmentCleanup, [] {
    int removed = CleanupExpiredAttachments(Config.AttachmentTTL);
    if (removed > 0) {
      utilz::Logv("AttachmentCleanup", "Cleaned up {} expired attachments", removed);
    }
  });
}

AttachmentClock::time_point AttachmentNow() {
  AttachmentClockFn fn = clockOverride.load();
  return fn ? fn() : AttachmentClock::now();
}

AttachmentStoreStats AttachmentStats() { return attachmentStore.Stats(); }

void initAttachmentStore() {
  // The store is cleared first, so calling Init again drops earlier attachments and reservations.
  attachmentStore.Clear();
#ifdef __GLIBC__
  // Attachments and upload chunks are large, short-lived buffers allocated on many
  // threads. glibc raises its mmap threshold after each such buffer is freed, so later
  // ones land in per-thread heaps that keep them resident: after a few transfers the
  // relay held several times the attachments' size. A fixed threshold gives every
  // buffer of 1 MiB or more a mapping of its own, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
#endif
}

void SetAttachmentClockForTest(AttachmentClockFn now) { clockOverride.store(now); }

void resetAttachmentsForTest() {
  utilz::TimerHandle ticker;
  {
    utilz::MutexLock lock(cleanupMu);
    // The handle is taken out under cleanupMu, so Stop and the drain below wait without holding
    // that mutex.
    ticker = std::move(cleanupTicker);
  }
  if (ticker) {
    ticker->Stop();
    utilz::DrainWorkers();  // a run already handed to the pool finishes first
  }
  // The store is emptied only after the worker has stopped, so no run that is still in progress
  // can act on it afterwards.
  attachmentStore.Clear();
  clockOverride.store(nullptr);
}

}  // namespace bloc
