#include "bloc/glob_cfg.h"

#include <fmt/format.h>

#include <mutex>

#include "bloc/attachments.h"
#include "bloc/channels.h"
#include "bloc/journal.h"
#include "bloc/notify.h"
#include "bloc/persist.h"
#include "bloc/shared_channels.h"
#include "bloc/somebody.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"

namespace bloc {

namespace {

utilz::Mutex hooksMu;
ShutdownHooks hooks ABSL_GUARDED_BY(hooksMu) = DefaultShutdownHooks();

}  // namespace

DeliveryLimits ConfiguredDeliveryLimits() {
  auto orDefault = [](int64_t v, int64_t d) { return static_cast<size_t>(v > 0 ? v : d); };
  return {orDefault(Config.ClientBufferBytes, kDefaultClientBufferBytes),
          orDefault(Config.MaxQueueMessages, kDefaultMaxQueueMessages),
          orDefault(Config.MaxQueueBytes, kDefaultMaxQueueBytes)};
}

void Init(const InitOptions& o) {
  AppConfig c;
  c.Host = o.serverAddr;
  c.Port = o.port;
  c.AdminToken = o.adminToken;
  c.JwtSecret = o.jwtSecret;
  c.NotifyHost = o.notificationHost;
  c.NotifyPort = o.notificationPort;
  c.Debug = o.debug;
  c.Verbose = o.verbose;
  c.GlobalShare = o.globalShare;
  c.GlobalShareOnly = o.globalShareOnly;
  c.AttachmentTTL = o.attachmentTTL;
  c.AttachmentMaxBytes = o.attachmentMaxBytes;
  c.AttachmentMaxTotalBytes = o.attachmentMaxTotalBytes;
  c.AttachmentMaxConcurrentUploads = o.attachmentMaxConcurrentUploads;
  c.AttachmentChunkBytes = o.attachmentChunkBytes;
  c.AttachmentIdleTimeout = o.attachmentIdleTimeout;
  c.PersistState = o.persistState;
  c.ImportState = o.importState;
  if (o.clientBufferBytes > 0) c.ClientBufferBytes = o.clientBufferBytes;
  c.NoRegistryDump = o.noRegistryDump;
  if (o.shareMaxEntries > 0) c.ShareMaxEntries = o.shareMaxEntries;
  if (o.shareMaxBytes > 0) c.ShareMaxBytes = o.shareMaxBytes;
  if (o.notifyMaxPending > 0) c.NotifyMaxPending = o.notifyMaxPending;
  if (o.maxQueueMessages > 0) c.MaxQueueMessages = o.maxQueueMessages;
  if (o.maxQueueBytes > 0) c.MaxQueueBytes = o.maxQueueBytes;
  c.StorePath = o.storePath;
  {
    utilz::MutexLock lock(brokerCredMu);
    Config = std::move(c);
  }

  if (o.debug) utilz::LogLevel = utilz::kLogDebug;
  if (o.verbose) utilz::LogLevel = utilz::kLogVerbose;

  if (Config.GlobalShareOnly) Config.GlobalShare = true;

  if (Config.AttachmentTTL.count() <= 0) Config.AttachmentTTL = kDefaultAttachmentTTL;
  if (Config.AttachmentMaxBytes <= 0) Config.AttachmentMaxBytes = kDefaultAttachmentMaxBytes;
  if (Config.AttachmentMaxTotalBytes <= 0) {
    Config.AttachmentMaxTotalBytes = kDefaultAttachmentMaxTotalBytes;
  }
  if (Config.AttachmentMaxConcurrentUploads <= 0) {
    Config.AttachmentMaxConcurrentUploads = kDefaultAttachmentMaxConcurrentUploads;
  }
  if (Config.AttachmentChunkBytes <= 0) Config.AttachmentChunkBytes = kDefaultAttachmentChunkBytes;
  if (Config.AttachmentIdleTimeout.count() <= 0) {
    Config.AttachmentIdleTimeout = kDefaultAttachmentIdleTimeout;
  }
  if (Config.AttachmentChunkBytes > kMaxAttachmentChunkBytes) {
    Config.AttachmentChunkBytes = kMaxAttachmentChunkBytes;
  }

  initAttachmentStore();

  utilz::Logp("Config", fmt::format("Log level set to {}", utilz::LogLevelName(utilz::LogLevel)));
}

ShutdownHooks DefaultShutdownHooks() {
  ShutdownHooks h;
  h.exportState = ExportStateToFile;
  return h;
}

void SetShutdownHooks(ShutdownHooks h) {
  utilz::MutexLock lock(hooksMu);
  hooks = std::move(h);
}

void Shutdown() {
  constexpr std::string_view kTag = "SHUTDOWN";
  utilz::Logp(kTag, "Cleaning up bloc resources");

  ShutdownHooks h;
  {
    utilz::MutexLock lock(hooksMu);
    h = hooks;
  }

  if (!Config.PersistState.empty() && h.exportState) {
    if (utilz::Error err = h.exportState(Config.PersistState)) {
      utilz::Loge(kTag, "Failed to export state: " + err.message());
    }
  }

  // Registry order, then one record at a time (registry lock before record lock).
  int genericTimers = 0, channelTimers = 0, batchTimers = 0;
  size_t users = 0;
  {
    std::vector<SomebodyPtr> all = AllSomebodys();
    users = all.size();
    for (const SomebodyPtr& s : all) {
      const Somebody::TimersStopped t = s->StopTimers();
      genericTimers += t.generic;
      channelTimers += t.channel;
      batchTimers += t.batch;
    }
  }
  if (genericTimers > 0) {
    utilz::Logp(kTag, fmt::format("Cancelled {} generic notification timers for {} users",
                                  genericTimers, users));
  }
  if (channelTimers > 0) {
    utilz::Logp(kTag, fmt::format("Cancelled {} per-channel notification timers", channelTimers));
  }
  if (batchTimers > 0) {
    utilz::Logv(kTag, "Cancelled {} message batch timers", batchTimers);
  }

  // Waiting notification work is dropped before the broker goes, and the pieces that
  // run return at once once it has gone (their calls are cancelled).
  if (size_t dropped = StopNotificationWork(); dropped > 0) {
    utilz::Logp(kTag, fmt::format("Dropped {} waiting notification attempts", dropped));
  }
  if (h.closeBroker) {
    auto [existed, err] = h.closeBroker();
    if (existed) {
      if (err) {
        utilz::Loge(kTag, "Error closing notification connection: " + err.message());
      } else {
        utilz::Logp(kTag, "Notification service connection closed");
      }
    }
  }

  // No timer fires and no worker runs past this point.
  if (h.stopWorkers) h.stopWorkers();

  // Components with a thread of their own (the store's writer, cluster connections)
  // stop and join here: after the pool, so that no timer or worker hands them anything
  // more, and before the last line, after which the process returns from main and
  // destroys the globals their threads read. The store's writer commits what the
  // closing streams queued before the store closes.
  if (CurrentJournal() != nullptr) {
    StopJournal();
    utilz::Logp(kTag, "Store closed");
  }

  utilz::Logp(kTag, "Bloc cleanup complete");
}

void ResetForTest() {
  StopJournal();
  resetAttachmentsForTest();
  resetChannelsForTest();
  resetSomebodysForTest();
  SetShutdownHooks(DefaultShutdownHooks());
  {
    utilz::MutexLock lock(brokerCredMu);
    Config = AppConfig{};
  }
  utilz::LogLevel = utilz::kLogProduction;
  intervals = Intervals{};
  SetPushSender(nullptr);
  resetNotificationWorkForTest();
  resetSharedChannelsForTest();
}

}  // namespace bloc
