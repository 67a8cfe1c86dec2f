#include "bloc/glob_cfg.h"

#include <fmt/format.h>

#include <mutex>

#include "bloc/attachments.h"
#include "bloc/channels.h"
#include "bloc/cluster.h"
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

void Init(AppConfig c) {
  auto orDefault = [](int64_t& v, int64_t d) {
    if (v <= 0) v = d;
  };
  orDefault(c.ClientBufferBytes, kDefaultClientBufferBytes);
  orDefault(c.ShareMaxEntries, kDefaultShareMaxEntries);
  orDefault(c.ShareMaxBytes, kDefaultShareMaxBytes);
  orDefault(c.NotifyMaxPending, kDefaultNotifyMaxPending);
  orDefault(c.MaxQueueMessages, kDefaultMaxQueueMessages);
  orDefault(c.MaxQueueBytes, kDefaultMaxQueueBytes);
  const bool debug = c.Debug, verbose = c.Verbose;
  {
    utilz::MutexLock lock(brokerCredMu);
    Config = std::move(c);
  }

  if (debug) utilz::LogLevel = utilz::kLogDebug;
  if (verbose) utilz::LogLevel = utilz::kLogVerbose;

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
  if (CurrentCluster() != nullptr) {
    SetCluster(nullptr);  // ends this relay's claims and its subscription
    utilz::Logp(kTag, "Left the cluster");
  }

  utilz::Logp(kTag, "Bloc cleanup complete");
}

void ResetForTest() {
  StopJournal();
  SetCluster(nullptr);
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
