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
#include "utilz/timer.h"

namespace bloc {

namespace {

AttachmentStore attachmentStore;

[[maybe_unused]] constexpr int kLargeBufferBytes = 1 << 20;

std::atomic<AttachmentClockFn> clockOverride{nullptr};

std::mutex cleanupMu;
utilz::TimerHandle cleanupTicker;  // guarded by cleanupMu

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

void AttachmentStore::releaseAttachmentUploadLocked(const std::string& transferID) {
  auto it = activeUploads.find(transferID);
  if (it == activeUploads.end()) return;
  uint32_t userID = it->second;
  activeUploads.erase(it);
  auto user = activeByUser.find(userID);
  if (user == activeByUser.end()) return;
  if (user->second <= 1) {
    activeByUser.erase(user);
  } else {
    --user->second;
  }
}

utilz::Error AttachmentStore::Reserve(const std::string& transferID, uint32_t userID) {
  if (transferID.empty() || userID == 0) return ErrAttachmentInvalidRequest;
  std::unique_lock lock(mu);
  if (blobs.contains(transferID) || activeUploads.contains(transferID)) {
    return ErrAttachmentAlreadyExists;
  }
  auto user = activeByUser.find(userID);
  int64_t count = user == activeByUser.end() ? 0 : user->second;
  if (count >= Config.AttachmentMaxConcurrentUploads) return ErrAttachmentUploadLimit;
  activeUploads.emplace(transferID, userID);
  activeByUser[userID] = count + 1;
  return {};
}

void AttachmentStore::Release(const std::string& transferID) {
  std::unique_lock lock(mu);
  releaseAttachmentUploadLocked(transferID);
}

utilz::Error AttachmentStore::Store(AttachmentBlobPtr blob) {
  if (!blob || blob->TransferID.empty()) return ErrAttachmentInvalidRequest;
  const std::string& id = blob->TransferID;
  std::unique_lock lock(mu);
  if (blobs.contains(id)) {
    releaseAttachmentUploadLocked(id);
    return ErrAttachmentAlreadyExists;
  }
  int64_t newTotal = totalBytes + static_cast<int64_t>(blob->Data.size());
  if (newTotal > Config.AttachmentMaxTotalBytes) {
    releaseAttachmentUploadLocked(id);
    return ErrAttachmentStorageFull;
  }
  totalBytes = newTotal;
  releaseAttachmentUploadLocked(id);
  blobs.emplace(id, std::move(blob));
  return {};
}

AttachmentBlobPtr AttachmentStore::Get(const std::string& transferID) const {
  std::shared_lock lock(mu);
  auto it = blobs.find(transferID);
  return it == blobs.end() ? nullptr : it->second;
}

utilz::Error AttachmentStore::Cancel(const std::string& transferID, uint32_t userID) {
  if (transferID.empty() || userID == 0) return ErrAttachmentInvalidRequest;
  std::unique_lock lock(mu);
  if (auto it = blobs.find(transferID); it != blobs.end()) {
    const AttachmentBlob& blob = *it->second;
    if (blob.FromUserID != 0 && blob.FromUserID != userID) return ErrAttachmentUnauthorized;
    totalBytes -= static_cast<int64_t>(blob.Data.size());
    blobs.erase(it);  // a download holding the blob keeps it alive
    releaseAttachmentUploadLocked(transferID);
    return {};
  }
  if (auto it = activeUploads.find(transferID); it != activeUploads.end()) {
    if (it->second != userID) return ErrAttachmentUnauthorized;
    releaseAttachmentUploadLocked(transferID);
  }
  return {};
}

int AttachmentStore::CleanupExpired(std::chrono::nanoseconds ttl, AttachmentClock::time_point now) {
  std::unique_lock lock(mu);
  if (ttl.count() <= 0) return 0;
  int removed = 0;
  for (auto it = blobs.begin(); it != blobs.end();) {
    if (now - it->second->CreatedAt > ttl) {
      totalBytes -= static_cast<int64_t>(it->second->Data.size());
      it = blobs.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

AttachmentStoreStats AttachmentStore::Stats() const {
  std::shared_lock lock(mu);
  return {.blobs = blobs.size(),
          .totalBytes = totalBytes,
          .reservations = activeUploads.size(),
          .uploaders = activeByUser.size()};
}

void AttachmentStore::Clear() {
  // The blobs are released after the lock, so no destructor runs under it.
  std::unordered_map<std::string, AttachmentBlobPtr> old;
  {
    std::unique_lock lock(mu);
    old.swap(blobs);
    activeUploads.clear();
    activeByUser.clear();
    totalBytes = 0;
  }
}

// --- The process-wide store ----------------------------------------------------------

utilz::Error ReserveAttachmentUpload(const std::string& transferID, uint32_t userID) {
  return attachmentStore.Reserve(transferID, userID);
}

void ReleaseAttachmentUpload(const std::string& transferID) { attachmentStore.Release(transferID); }

utilz::Error StoreAttachment(AttachmentBlobPtr blob) {
  return attachmentStore.Store(std::move(blob));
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
  std::lock_guard lock(cleanupMu);
  if (cleanupTicker) return;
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
    std::lock_guard lock(cleanupMu);
    ticker = std::move(cleanupTicker);
  }
  if (ticker) {
    ticker->Stop();
    utilz::DrainWorkers();  // a run already handed to the pool finishes first
  }
  attachmentStore.Clear();
  clockOverride.store(nullptr);
}

}  // namespace bloc
