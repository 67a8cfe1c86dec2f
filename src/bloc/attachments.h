// The in-memory attachment store: upload reservations per user, finished attachments
// under their client-chosen transfer IDs, a bound on the total of stored bytes, cancel
// by the uploader, expiry through an hourly cleanup, and the two membership checks of
// the attachment calls. Nothing of it is written to disk.
//
// One process-wide store, created empty by Init (glob_cfg.h). Its lock `mu` guards
// the maps and the byte total; it is never held together with another lock: the
// membership checks take the registry and channel locks without it, one at a time.
// Limits are read from Config at each use.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utilz/error.h"
#include "utilz/mutex.h"

namespace bloc {

// The longest transfer ID accepted (a UUID is 36 bytes; this leaves room for any
// prefix or encoding a client puts around one).
inline constexpr size_t kMaxTransferIDBytes = 128;

// Creation times and ages of attachments are measured on this clock.
using AttachmentClock = std::chrono::steady_clock;

// One attachment. Once handed to StoreAttachment it is shared and read-only: the store
// and every download that fetched it hold it, and removing it from the store (cancel,
// expiry) does not cut such a download short. Memory goes back with the last holder.
struct AttachmentBlob {
  std::string TransferID;
  uint32_t ChannelID = 0;
  // The uploader's relay client ID; never 0 for an upload. A blob with 0 here may be
  // cancelled by any user.
  uint32_t FromUserID = 0;
  // The size the uploader announced, 0 if none; not compared with Data's length.
  uint32_t TotalBytes = 0;
  std::string Data;
  // When the upload was accepted (its first chunk); the time to live counts from here.
  AttachmentClock::time_point CreatedAt{};

  // What the blob costs the store's total: its data, and its transfer ID twice (in the
  // blob and as the store's key).
  int64_t HeldBytes() const { return static_cast<int64_t>(Data.size() + 2 * TransferID.size()); }
};

using AttachmentBlobPtr = std::shared_ptr<const AttachmentBlob>;

// The store's errors: fixed values, compared by identity (==, or Error::Is).
inline const utilz::Error ErrAttachmentAlreadyExists =
    utilz::Error::Sentinel("attachment already exists");
inline const utilz::Error ErrAttachmentStorageFull =
    utilz::Error::Sentinel("attachment storage full");
inline const utilz::Error ErrAttachmentUploadLimit =
    utilz::Error::Sentinel("attachment upload limit exceeded");
inline const utilz::Error ErrAttachmentUnauthorized =
    utilz::Error::Sentinel("attachment access denied");
inline const utilz::Error ErrAttachmentInvalidRequest =
    utilz::Error::Sentinel("attachment request invalid");
inline const utilz::Error ErrAttachmentCancelled =
    utilz::Error::Sentinel("attachment upload cancelled");

// Identifies one reservation: only the upload that holds it frees it, stores under
// it or learns that it was cancelled. Never 0.
using UploadTicket = uint64_t;

// A consistent view of the store's counters, for logs and tests.
struct AttachmentStoreStats {
  size_t blobs = 0;         // stored attachments
  int64_t totalBytes = 0;   // HeldBytes of the stored and of the retired blobs
  size_t retired = 0;       // removed blobs that a download still holds
  size_t reservations = 0;  // uploads in progress holding a reservation
  size_t uploaders = 0;     // users holding at least one reservation
};

class AttachmentStore {
 public:
  AttachmentStore() = default;
  AttachmentStore(const AttachmentStore&) = delete;
  AttachmentStore& operator=(const AttachmentStore&) = delete;

  // See the free functions below, which act on the process-wide store.
  utilz::Error Reserve(const std::string& transferID, uint32_t userID, UploadTicket* ticket);
  void Release(const std::string& transferID, UploadTicket ticket);
  utilz::Error Store(AttachmentBlobPtr blob, UploadTicket ticket);
  bool Cancelled(const std::string& transferID, UploadTicket ticket) const;
  AttachmentBlobPtr Get(const std::string& transferID) const;
  utilz::Error Cancel(const std::string& transferID, uint32_t userID);
  int CleanupExpired(std::chrono::nanoseconds ttl, AttachmentClock::time_point now);
  AttachmentStoreStats Stats();
  // Drops every attachment and reservation.
  void Clear();

 private:
  struct Upload {
    uint32_t userID = 0;
    UploadTicket ticket = 0;
    bool cancelled = false;  // by its uploader; the upload ends at its next chunk
  };

  // Frees the reservation under `transferID` when `ticket` holds it, and lowers its
  // uploader's count (removing the entry at 0).
  void releaseAttachmentUploadLocked(const std::string& transferID, UploadTicket ticket)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Takes `blob` (just removed from blobs) off the total, or keeps it there as retired
  // while a download still holds it.
  void retireLocked(AttachmentBlobPtr blob) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Takes the retired blobs that no download holds any more off the total.
  void sweepRetiredLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  mutable utilz::SharedMutex mu;
  std::unordered_map<std::string, AttachmentBlobPtr> blobs ABSL_GUARDED_BY(mu);
  // Reservations of uploads in progress, by transfer ID.
  std::unordered_map<std::string, Upload> activeUploads ABSL_GUARDED_BY(mu);
  // Per uploader, its number of entries in activeUploads; never 0 (absent instead).
  std::unordered_map<uint32_t, int64_t> activeByUser ABSL_GUARDED_BY(mu);
  // Removed blobs still held by downloads, with their HeldBytes.
  std::vector<std::pair<std::weak_ptr<const AttachmentBlob>, int64_t>> retired ABSL_GUARDED_BY(mu);
  // HeldBytes of blobs and retired.
  int64_t totalBytes ABSL_GUARDED_BY(mu) = 0;
  UploadTicket lastTicket ABSL_GUARDED_BY(mu) = 0;
};

// Reserves `transferID` for an upload by `userID`; `*ticket` receives the
// reservation's ticket. Errors: ErrAttachmentInvalidRequest (empty ID, an ID longer
// than kMaxTransferIDBytes, or user 0), ErrAttachmentAlreadyExists (stored or
// reserved already), ErrAttachmentUploadLimit (the user holds
// Config.AttachmentMaxConcurrentUploads reservations, cancelled ones included until
// their uploads end). No size is checked.
utilz::Error ReserveAttachmentUpload(const std::string& transferID, uint32_t userID,
                                     UploadTicket* ticket);

// Frees the reservation under `transferID` when `ticket` is its ticket; nothing
// happens otherwise (none, or another upload's).
void ReleaseAttachmentUpload(const std::string& transferID, UploadTicket ticket);

// True when the reservation `ticket` under `transferID` is no longer live: cancelled by
// its uploader, or gone. The upload holding it must end and store nothing.
bool AttachmentUploadCancelled(const std::string& transferID, UploadTicket ticket);

// Stores `blob` under its transfer ID and frees the reservation `ticket`; ticket 0
// stores without a reservation. Errors: ErrAttachmentInvalidRequest (null blob, empty
// or too long ID; nothing is freed), ErrAttachmentCancelled (the reservation was
// cancelled or is not the ticket's), ErrAttachmentAlreadyExists and
// ErrAttachmentStorageFull (the total, retired blobs included, would pass
// Config.AttachmentMaxTotalBytes; reaching it is allowed); these three free the
// ticket's reservation and store nothing. The caller must not change the blob
// afterwards.
utilz::Error StoreAttachment(AttachmentBlobPtr blob, UploadTicket ticket = 0);

// The stored attachment, or null. Expired attachments are returned until the cleanup
// removes them.
AttachmentBlobPtr GetAttachment(const std::string& transferID);

// Removes the attachment stored under `transferID`, or marks the reservation of an
// upload still in progress cancelled (the upload ends at its next chunk, stores
// nothing and frees its reservation then). A removed attachment that a download still
// holds counts against the total until the last such download lets it go. An
// unknown ID is not an error. Errors:
// ErrAttachmentInvalidRequest (empty ID or user 0), ErrAttachmentUnauthorized (stored
// by, or reserved for, another user; a stored blob with uploader 0 may be cancelled by
// anyone).
utilz::Error CancelAttachment(const std::string& transferID, uint32_t userID);

// Removes every stored attachment strictly older than `ttl` (an age equal to it
// survives); returns how many. A `ttl` of 0 or less removes nothing. Reservations
// never expire (an idle upload is ended by its call instead). Removed attachments
// still being downloaded count as for CancelAttachment.
int CleanupExpiredAttachments(std::chrono::nanoseconds ttl);

// Whether `fromUserID` may upload to, and `userID` fetch from, channel `channelID`:
// both succeed when the user is registered, the channel exists and the user is in its
// member set (a deleted mark is not consulted). Errors: ErrAttachmentInvalidRequest
// (a zero ID), ErrAttachmentUnauthorized. They change nothing and do not take the
// store's lock.
utilz::Error ValidateAttachmentSender(uint32_t fromUserID, uint32_t channelID);
utilz::Error ValidateAttachmentReceiver(uint32_t userID, uint32_t channelID);

// Starts the cleanup worker: every intervals.attachmentCleanup (one hour), the first
// run one interval after this call, CleanupExpiredAttachments(Config.AttachmentTTL),
// logging "Cleaned up %d expired attachments" (Verbose, tag "AttachmentCleanup") when
// it removed any. Runs on the process's timer service for the life of the process;
// Shutdown does not stop it. A second call while it runs does nothing.
void StartAttachmentCleanup();

// The current time on the store's clock (creation times of uploads).
AttachmentClock::time_point AttachmentNow();

// The process-wide store's counters.
AttachmentStoreStats AttachmentStats();

// Creates the empty store (called by Init): no attachments, reservations or bytes.
// With glibc it also makes every allocation of 1 MiB or more a mapping of its own, so
// the memory of finished transfers goes back to the system.
void initAttachmentStore();

// Tests only: replaces the store's clock (null restores the steady clock).
using AttachmentClockFn = AttachmentClock::time_point (*)();
void SetAttachmentClockForTest(AttachmentClockFn now);

// Tests only: empties the store, stops the cleanup worker (waiting for a run in
// progress) and restores the clock.
void resetAttachmentsForTest();

}  // namespace bloc
