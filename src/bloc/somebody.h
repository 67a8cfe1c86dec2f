// Clients (Somebody) and their registries.
//
// The lock order is in utilz/mutex.h.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bloc/delivery.h"
#include "bloc/message.h"
#include "bloc/notification_book.h"
#include "utilz/mutex.h"
#include "utilz/timer.h"

namespace bloc {

// A client's own preferences for one channel.
struct SomebodyChannelMetadata {
  bool NotificationEnabled = false;
  std::string Alias;

  bool operator==(const SomebodyChannelMetadata&) const = default;
};

// Channel-wide settings as supplied by a client.
struct ChannelMetadata {
  bool NotificationEnabled = false;
  std::string Alias;

  bool operator==(const ChannelMetadata&) const = default;
};

// What the relay keeps of a client besides its queue: the part a snapshot or the
// store writes out and reads back.
struct SomebodySettings {
  std::string relayAlias;
  std::string fcmToken;
  bool fcmTokenError = false;
  std::vector<uint32_t> channels;  // in subscription order
  std::map<uint32_t, SomebodyChannelMetadata> channelSettings;
  std::string certFingerprint;
};

// What notification work reads of a client while it holds the client's book.
struct NotificationInputs {
  const std::string& relayAlias;
  const std::string& fcmToken;
  const std::unordered_map<uint32_t, SomebodyChannelMetadata>& channelSettings;

  // The client's own settings for `channelID`; null when it has none.
  const SomebodyChannelMetadata* ChannelSettings(uint32_t channelID) const {
    auto it = channelSettings.find(channelID);
    return it == channelSettings.end() ? nullptr : &it->second;
  }
};

// One registered client. Its ID and SUID never change; everything else is private
// and changes only through the methods below, each one step under the client's lock.
// A method notes the client changed for the store only when it changed something the
// store keeps, so a registration that repeats what the relay has writes nothing.
// The queue, its numbers and the delivery stream are the Delivery's, which has a lock
// of its own, taken after this one when both are held.
class Somebody : public std::enable_shared_from_this<Somebody> {
 public:
  Somebody(uint32_t id, std::string suid);
  Somebody(const Somebody&) = delete;
  Somebody& operator=(const Somebody&) = delete;

  const uint32_t ID;
  const std::string SUID;
  const std::shared_ptr<Delivery> delivery;

  // --- Registration ---
  void SetRelayAlias(std::string alias);
  // A registration from the certificate `fingerprint`, in one step.
  // From an admin certificate (`caller` kAdmin) it leaves the client unbound:
  // kReleased when it was bound (its next registration binds it), else kKept.
  // From any other certificate: an unbound client is bound to it (kBound), a client
  // bound to it stays so (kKept), and a client bound to another one is left as it
  // is (kRefused).
  // `*previous` receives the fingerprint bound before the call.
  enum class Claim { kBound, kKept, kReleased, kRefused };
  enum class Caller { kClient, kAdmin };
  Claim ClaimCertificate(const std::string& fingerprint, Caller caller, std::string* previous);
  // True when the client is bound to `fingerprint`; never for an empty one.
  bool IsBoundTo(std::string_view fingerprint) const;

  // --- Channels ---
  // The channels the client is subscribed to, in order.
  void SetChannels(std::vector<uint32_t> channelIDs);
  bool IsMember(uint32_t channelID) const;
  void SetChannelSettings(uint32_t channelID, SomebodyChannelMetadata settings);
  // False when the client switched notifications off for the channel.
  bool WantsNotificationsFor(uint32_t channelID) const;

  // --- Device token ---
  // Takes in `token` and clears the token-error flag.
  void SetDeviceToken(std::string token);
  // The broker refused `token`: drops it and raises the token-error flag, unless the
  // client has another token by now. True when it dropped it.
  bool DropDeviceTokenIfSame(const std::string& token);
  // The device moved to another client: drops the token and every notification
  // record and timer, so nothing more notifies it about this client.
  void ForgetDevice();
  bool HasDeviceToken(const std::string& token) const;
  // Returns the token-error flag and clears it in one step.
  bool GetAndClearFCMTokenError();

  // --- Reading ---
  struct View {
    bool hasToken = false;
    std::vector<uint32_t> channels;
  };
  View Read() const;
  SomebodySettings Settings() const;
  // Replaces the settings (a snapshot or the store being read back).
  void RestoreSettings(SomebodySettings settings);

  // --- Acknowledgement ---
  // Drops queued messages numbered up to `lastSeq`; returns how many. An
  // acknowledgement that empties the queue resets the notification book in the same
  // hold of the lock.
  uint32_t AckMessagesUpTo(uint64_t lastSeq);

  // --- Notifications ---
  // Runs `step` with the client's notification inputs and its book, in one hold of the
  // lock as writer: a decision and the record of what it decided are one step, so two
  // tasks racing for the same client and kind never both send.
  template <class Step>
  auto WithNotificationBook(Step&& step) {
    utilz::WriterLock lock(mu_);
    NotificationInputs in{relayAlias_, fcmToken_, channelSettings_};
    return step(static_cast<const NotificationInputs&>(in), book_);
  }
  // Forgets what was sent and stops the pending timers (the client came online, or
  // its queue was emptied).
  void ResetNotificationState();

  // --- Message-batch log (verbose level) ---
  // Counts one message the client sent. The first of a batch starts it: its time is
  // taken and `startTimer` sets the timer that ends it; true then.
  bool CountSentMessage(const std::function<utilz::TimerHandle()>& startTimer);
  struct Batch {
    int64_t count = 0;
    double seconds = 0;
  };
  // Ends the batch: what it counted and how long it ran. The next message starts one.
  Batch EndMessageBatch();

  // --- Stop ---
  struct TimersStopped {
    int generic = 0;
    int channel = 0;
    int batch = 0;
  };
  // Stops every timer of the client (notifications and the batch log).
  TimersStopped StopTimers();

 private:
  mutable utilz::SharedMutex mu_;

  std::string fcmToken_ ABSL_GUARDED_BY(mu_);
  bool fcmTokenError_ ABSL_GUARDED_BY(mu_) = false;
  std::string relayAlias_ ABSL_GUARDED_BY(mu_);
  std::vector<uint32_t> channels_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, SomebodyChannelMetadata> channelSettings_ ABSL_GUARDED_BY(mu_);
  // Fingerprint (SHA-256 hex) of the client certificate the client is bound to, in
  // the certificate modes; empty while unbound (legacy mode, restored from a snapshot
  // and not registered since, or released by an admin registration). Calls naming
  // this client are served only for that certificate (or an admin one).
  std::string certFingerprint_ ABSL_GUARDED_BY(mu_);
  NotificationBook book_ ABSL_GUARDED_BY(mu_);

  struct MessageBatch {
    bool open = false;
    int64_t count = 0;
    std::chrono::steady_clock::time_point first{};
    utilz::TimerHandle timer;
  };
  MessageBatch batch_ ABSL_GUARDED_BY(mu_);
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
