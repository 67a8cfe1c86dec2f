// Clients (Somebody) and their registries.
//
// Lock order, process-wide: somebodyMutex, then a Somebody's mu, then channelMutex,
// then a Channel's mu. A lock is taken only while holding locks earlier in that
// order, and the two registry locks are never held together.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bloc/delivery.h"
#include "bloc/message.h"
#include "utilz/timer.h"

namespace bloc {

// A client's own preferences for one channel.
struct SomebodyChannelMetadata {
  bool NotificationEnabled = false;
  std::string Alias;
};

// Channel-wide settings as supplied by a client.
struct ChannelMetadata {
  bool NotificationEnabled = false;
  std::string Alias;
};

struct Somebody : std::enable_shared_from_this<Somebody> {
  Somebody(uint32_t id, std::string suid)
      : ID(id), SUID(std::move(suid)), delivery(std::make_shared<Delivery>(id)) {}
  Somebody(const Somebody&) = delete;
  Somebody& operator=(const Somebody&) = delete;

  // Immutable; readable without the lock.
  const uint32_t ID;
  const std::string SUID;

  mutable std::shared_mutex mu;

  std::string FCMToken ABSL_GUARDED_BY(mu);
  bool FCMTokenError ABSL_GUARDED_BY(mu) = false;
  std::string RelayAlias ABSL_GUARDED_BY(mu);
  std::vector<uint32_t> Channels ABSL_GUARDED_BY(mu);
  std::unordered_map<uint32_t, SomebodyChannelMetadata> ChannelMetadata ABSL_GUARDED_BY(mu);
  std::chrono::system_clock::time_point LastNotificationTime ABSL_GUARDED_BY(mu){};
  int64_t LastNotificationMessageCount ABSL_GUARDED_BY(mu) = 0;
  utilz::TimerHandle notificationTimer ABSL_GUARDED_BY(mu);
  std::unordered_map<uint32_t, std::chrono::system_clock::time_point> channelLastNotificationTime
      ABSL_GUARDED_BY(mu);
  std::unordered_map<uint32_t, int64_t> channelLastNotificationMessageCount ABSL_GUARDED_BY(mu);
  std::unordered_map<uint32_t, utilz::TimerHandle> channelNotificationTimers ABSL_GUARDED_BY(mu);
  int64_t messageBatchCount ABSL_GUARDED_BY(mu) = 0;
  utilz::TimerHandle messageBatchTimer ABSL_GUARDED_BY(mu);
  bool showFirstMessage ABSL_GUARDED_BY(mu) = true;
  // Fingerprint (SHA-256 hex) of the client certificate the client is bound to, in
  // the certificate modes; empty while unbound (legacy mode, restored from a snapshot
  // and not registered since, or released by an admin registration). Calls naming
  // this client are served only for that certificate (or an admin one).
  std::string CertFingerprint ABSL_GUARDED_BY(mu);
  std::chrono::steady_clock::time_point firstMessageTime ABSL_GUARDED_BY(mu){};

  // The queue, its numbers and the delivery stream; it has a lock of its own, taken
  // after mu when both are held.
  const std::shared_ptr<Delivery> delivery;

  // Setters; each takes mu as writer.
  void SetFCMToken(std::string token);
  void ClearFCMTokenError();
  // Returns the old flag and clears it in one step.
  bool GetAndClearFCMTokenError();
  void SetRelayAlises(std::string alias);
  // A registration from the certificate `fingerprint`, in one step under mu.
  // From an admin certificate (`caller` kAdmin) it leaves the client unbound:
  // kReleased when it was bound (its next registration binds it), else kKept.
  // From any other certificate: an unbound client is bound to it (kBound), a client
  // bound to it stays so (kKept), and a client bound to another one is left as it
  // is (kRefused).
  // `*previous` receives the fingerprint bound before the call.
  enum class Claim { kBound, kKept, kReleased, kRefused };
  enum class Caller { kClient, kAdmin };
  Claim ClaimCertificate(const std::string& fingerprint, Caller caller, std::string* previous);
  // True when the client is bound to `fingerprint`; never for an empty one. Takes mu
  // as reader.
  bool IsBoundTo(std::string_view fingerprint) const;

  // Drops queued messages numbered up to `lastSeq`; returns how many. An
  // acknowledgement that empties the queue resets the notification bookkeeping in
  // the same hold of mu.
  uint32_t AckMessagesUpTo(uint64_t lastSeq);

  // Push-notification bookkeeping (notify.cpp).
  void ResetNotificationState();
  // Caller holds mu as writer.
  void resetNotificationStateUnsafe() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void stopNotificationTimerUnsafe() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void stopChannelNotificationTimerUnsafe(uint32_t channelID) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
};

using SomebodyPtr = std::shared_ptr<Somebody>;

// Registry look-up by client ID; null when absent.
SomebodyPtr GetSomebody(uint32_t id);

// The registered clients among `ids`, in order, but for `except`; one look-up under
// the registry lock for a whole channel.
std::vector<SomebodyPtr> GetSomebodys(const std::vector<uint32_t>& ids, uint32_t except);

// The record for this SUID, created (with a fresh ID) when absent. Look-up and
// creation are one step under the registry's writer lock.
SomebodyPtr CreateActivateSomebody(const std::string& suid);

// Snapshot import: the client registered under `suid` (*created false), or a new one
// with the next client ID that `init` fills in before it becomes visible (*created
// true). One step under the registry's writer lock.
SomebodyPtr RestoreSomebody(const std::string& suid, const std::function<void(Somebody&)>& init,
                            bool* created);

// Store load: registers a new client under its stored ID; the ID counter continues
// above it. Neither the ID nor the SUID may be registered already.
SomebodyPtr RestoreSomebodyWithID(uint32_t id, const std::string& suid);

// Drops a client from both registries. Its queue, timers and stream stay as they
// are; channel member sets keep its ID. Unknown IDs are ignored.
void RemoveSomebody(uint32_t id);

// Every registered client, in registry order (a snapshot of references).
std::vector<SomebodyPtr> AllSomebodys();

// Dumps the client registry to standard output (printed at every log level) as one
// write after the registry lock is released; nothing with Config.NoRegistryDump.
void PrintSomebodys();

// Clears both client registries and the ID counter. Tests only.
void resetSomebodysForTest();

}  // namespace bloc
