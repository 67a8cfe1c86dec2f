// Runtime settings of the relay core and its two lifecycle entry points.
//
// Config is written during start-up only (Init, then the start command), before the
// first call is served; afterwards everything reads it without a lock, except the
// broker-credential group JwtToken, AuthContext and LastJwtTokenTime, which is read
// and replaced as one unit under brokerCredMu.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bloc/delivery.h"
#include "utilz/error.h"
#include "utilz/mutex.h"

namespace bloc {

// A server certificate chain with its private key, both PEM.
struct TLSCertificate {
  std::string CertChainPEM;
  std::string PrivateKeyPEM;
};

using Ed25519PublicKey = std::array<uint8_t, 32>;

// Outgoing call metadata of broker calls, in order ("relay-id", "authorization").
using CallMetadata = std::vector<std::pair<std::string, std::string>>;

inline constexpr int64_t kDefaultAttachmentMaxBytes = 26'214'400;
inline constexpr int64_t kDefaultAttachmentMaxTotalBytes = 524'288'000;
inline constexpr int64_t kDefaultAttachmentMaxConcurrentUploads = 10;
inline constexpr int64_t kDefaultAttachmentChunkBytes = 3'670'016;
inline constexpr int64_t kMaxAttachmentChunkBytes = 4'194'304;
inline constexpr int64_t kDefaultClientBufferBytes = 16 << 20;
inline constexpr std::chrono::nanoseconds kDefaultAttachmentTTL = std::chrono::hours(24 * 7);
inline constexpr std::chrono::nanoseconds kDefaultAttachmentIdleTimeout = std::chrono::seconds(60);
inline constexpr int64_t kDefaultShareMaxEntries = 100'000;
inline constexpr int64_t kDefaultShareMaxBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultNotifyMaxPending = 10'000;
inline constexpr int64_t kDefaultMaxQueueMessages = 100'000;
inline constexpr int64_t kDefaultMaxQueueBytes = int64_t{256} << 20;

// Guards Config.JwtToken, Config.AuthContext and Config.LastJwtTokenTime.
inline utilz::Mutex brokerCredMu;

// The process-wide settings. The operator's part comes first, in the order `Init`
// callers name it; the rest is filled in by start-up and the broker client.
struct AppConfig {
  std::string Host;
  std::string Port;
  std::string AdminToken;  // secret: never logged
  std::string JwtSecret;   // secret: never logged
  std::string NotifyHost;
  std::string NotifyPort;
  bool Debug = false;
  bool Verbose = false;
  bool GlobalShare = false;
  bool GlobalShareOnly = false;
  std::chrono::nanoseconds AttachmentTTL{0};  // 0 or less: the default, as below
  int64_t AttachmentMaxBytes = 0;
  int64_t AttachmentMaxTotalBytes = 0;
  int64_t AttachmentMaxConcurrentUploads = 0;
  int64_t AttachmentChunkBytes = 0;
  // An upload that sends no chunk, or a download whose reader takes nothing, for this
  // long is ended.
  std::chrono::nanoseconds AttachmentIdleTimeout{0};
  std::string PersistState;
  std::string ImportState;
  // Bytes one client's streams may hold waiting for it (see Delivery).
  int64_t ClientBufferBytes = kDefaultClientBufferBytes;
  // Switches off the registry and channel dumps at stream openings and endings.
  bool NoRegistryDump = false;
  // Bounds of the shared channel data store: entries, and bytes of UUIDs and data.
  int64_t ShareMaxEntries = kDefaultShareMaxEntries;
  int64_t ShareMaxBytes = kDefaultShareMaxBytes;
  // Notification work waiting or running at once; further attempts are skipped.
  int64_t NotifyMaxPending = kDefaultNotifyMaxPending;
  // Bound of each client's queue: messages, and bytes as Delivery counts them.
  int64_t MaxQueueMessages = kDefaultMaxQueueMessages;
  int64_t MaxQueueBytes = kDefaultMaxQueueBytes;
  // Every copy is numbered and kept until acknowledged, also for an online client
  // (Delivery's acknowledged mode); off: live copies are best effort.
  bool AckedDelivery = false;
  // The store's database file; empty for a relay that keeps its state in memory only.
  std::string StorePath;
  // The Redis servers a cluster of relays shares its state on
  // ("redis://HOST:PORT[,...]"); empty for a relay on its own.
  std::string ClusterAddresses;

  std::string RelayID = "relay-default";
  std::string RelayAlias;
  std::string TLSMode = "insecure";
  TLSCertificate TLSCert;
  std::string CACertPool;  // PEM bundle of trusted client CAs
  std::vector<std::string> AdminCertFingerprints;
  std::vector<Ed25519PublicKey> AdminPublicKeys;
  std::string JwtToken ABSL_GUARDED_BY(brokerCredMu);
  std::optional<CallMetadata> AuthContext ABSL_GUARDED_BY(brokerCredMu);
  std::chrono::system_clock::time_point LastJwtTokenTime ABSL_GUARDED_BY(brokerCredMu){};
};

// Intervals of the core's own timers. Fixed in production; tests shorten them.
struct Intervals {
  // Length of a verbose-log message batch.
  std::chrono::nanoseconds messageBatch = std::chrono::seconds(10);
  // Rate limit of each kind of push notification.
  std::chrono::nanoseconds notification = std::chrono::minutes(5);
  // How long one broker call may take.
  std::chrono::nanoseconds brokerDeadline = std::chrono::seconds(5);
  // Period of the shared channel data cleanup.
  std::chrono::nanoseconds sharedCleanup = std::chrono::minutes(1);
  // Period of the attachment cleanup worker (attachments.h).
  std::chrono::nanoseconds attachmentCleanup = std::chrono::hours(1);
};
inline Intervals intervals;

// The process-wide settings.
inline AppConfig Config;

// Replaces Config with `settings`, a setting of 0 or less taking its default, selects
// the log level, applies the attachment limits, creates the attachment store and logs
// the level. Never fails.
void Init(AppConfig settings);

// A client's bounds as the settings give them now (a setting of 0 or less: its
// default).
DeliveryLimits ConfiguredDeliveryLimits();

// Clean-up steps owned by subsystems that keep state of their own. Each is optional;
// an unset step is skipped.
struct ShutdownHooks {
  // Writes the state snapshot to `basePath`.
  std::function<utilz::Error(const std::string& basePath)> exportState;
  // Closes the broker connection and forgets it, cancelling the calls that run on it.
  // Returns false (and does nothing) when no connection exists; otherwise true and the
  // close error, if any.
  std::function<std::pair<bool, utilz::Error>()> closeBroker;
  // Stops the timer service and the worker pool for good and joins their threads
  // (utilz::StopTimersAndWorkers). Set by the process; tests of the core leave it unset
  // because their later tests still need the pool.
  std::function<void()> stopWorkers;
};
// The hooks of a running relay: the snapshot export.
ShutdownHooks DefaultShutdownHooks();
void SetShutdownHooks(ShutdownHooks hooks);

// Releases the core's resources after the server stopped taking calls, in this order:
// snapshot, notification and batch timers, notification work queue, broker connection
// (its running calls cancelled), timer service and worker pool (joined). Once it
// returns with every hook set, no thread of the core runs any more, and the process
// may destroy its globals. The caller runs it at most once.
void Shutdown();

// Puts the whole core back into its program-start state (registries, ID counters,
// Config, log level, hooks). For tests only; no call may be running.
void ResetForTest();

}  // namespace bloc
