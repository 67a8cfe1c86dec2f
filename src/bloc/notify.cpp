#include "bloc/notify.h"

#include <mutex>

#include "utilz/timer.h"

namespace bloc {

namespace {

std::mutex starterMu;
NotificationStarter starter;  // guarded by starterMu

NotificationStarter currentStarter() {
  std::lock_guard lock(starterMu);
  return starter;
}

}  // namespace

void SetNotificationStarter(NotificationStarter s) {
  std::lock_guard lock(starterMu);
  starter = std::move(s);
}

void Somebody::stopNotificationTimerUnsafe() {
  if (notificationTimer) {
    notificationTimer->Stop();
    notificationTimer.reset();
  }
}

void Somebody::stopChannelNotificationTimerUnsafe(uint32_t channelID) {
  auto it = channelNotificationTimers.find(channelID);
  if (it == channelNotificationTimers.end()) return;
  if (it->second) it->second->Stop();
  channelNotificationTimers.erase(it);
}

void Somebody::resetNotificationStateUnsafe() {
  LastNotificationTime = {};
  LastNotificationMessageCount = 0;
  stopNotificationTimerUnsafe();
  for (auto& [id, timer] : channelNotificationTimers) {
    if (timer) timer->Stop();
  }
  channelNotificationTimers.clear();
  channelLastNotificationTime = {};
  channelLastNotificationMessageCount = {};
}

void Somebody::ResetNotificationState() {
  std::unique_lock lock(mu);
  resetNotificationStateUnsafe();
}

bool shouldSendNotification(const SomebodyPtr& somebody, const ChannelPtr& channel,
                            uint32_t messageOptions) {
  if (messageOptions == 1) return false;
  {
    std::shared_lock lock(channel->mu);
    if (!channel->NotificationEnabled) return false;
  }
  std::shared_lock lock(somebody->mu);
  auto it = somebody->ChannelMetadata.find(channel->ID);
  return it == somebody->ChannelMetadata.end() || it->second.NotificationEnabled;
}

void maybeStartNotification(const SomebodyPtr& recipient, const ChannelPtr& channel,
                            uint32_t messageOptions) {
  {
    std::shared_lock lock(recipient->mu);
    if (recipient->FCMToken.empty()) return;
  }
  NotificationStarter start = currentStarter();
  if (!start || !shouldSendNotification(recipient, channel, messageOptions)) return;
  utilz::Go([start = std::move(start), recipient, channel] { start(recipient, channel); });
}

void NotifyQueued(uint32_t clientID, const std::vector<MessagePtr>& msgs) {
  SomebodyPtr s = GetSomebody(clientID);
  if (!s) return;
  for (const MessagePtr& m : msgs) {
    if (ChannelPtr ch = GetChannel(m->ToRlyChanId)) maybeStartNotification(s, ch, m->Options);
  }
}

}  // namespace bloc
