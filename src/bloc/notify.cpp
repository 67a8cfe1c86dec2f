#include "bloc/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/timer.h"

namespace bloc {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kSendTag = "sendPushNotification";
constexpr std::string_view kTitle = "Orvane";

std::mutex senderMu;
PushSender sender;  // guarded by senderMu

PushSender currentSender() {
  std::lock_guard lock(senderMu);
  return sender;
}

// The bounded queue of notification work. At most `concurrency` pieces run at once
// (each may block on the broker for up to its deadline), so the rest of the worker
// pool stays free; at most Config.NotifyMaxPending wait or run.
class WorkQueue {
 public:
  // Queues `fn`; false (and counted) when the queue is full.
  bool Submit(std::function<void()> fn) {
    bool accepted = false, startDrainer = false;
    std::string line;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      const int64_t pending = static_cast<int64_t>(queue_.size()) + running_;
      if (pending >= Config.NotifyMaxPending) {
        ++skipped_;
        ++skippedWhileFull_;
        utilz::metrics::Get().pushSkipped.Add();
        if (!full_) {
          full_ = true;
          line = fmt::format("Notification work queue full ({} pending): skipping notifications",
                             pending);
        }
      } else {
        queue_.push_back(std::move(fn));
        accepted = true;
        if (drainers_ < concurrency()) {
          ++drainers_;
          startDrainer = true;
        }
      }
    }
    if (!line.empty()) utilz::Loge("Notify", line);
    if (startDrainer) utilz::Go([this] { drain(); });
    return accepted;
  }

  NotificationWorkStats Stats() {
    std::lock_guard lock(mu_);
    return {static_cast<int64_t>(queue_.size()) + running_, skipped_};
  }

  // Refuses work from now on and drops what waits; what runs finishes on its own.
  size_t Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    return dropped.size();  // destroyed here, outside mu_
  }

  void ResetForTest() {
    std::lock_guard lock(mu_);
    skipped_ = 0;
    skippedWhileFull_ = 0;
    full_ = false;
    stopped_ = false;
  }

 private:
  static int concurrency() { return std::max<int>(1, static_cast<int>(utilz::WorkerCount() / 2)); }

  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          --drainers_;
          return;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      fn();
      uint64_t recovered = 0;
      {
        std::lock_guard lock(mu_);
        --running_;
        if (full_) {
          full_ = false;
          recovered = skippedWhileFull_;
          skippedWhileFull_ = 0;
        }
      }
      if (recovered > 0) {
        utilz::Logp("Notify", fmt::format("Notification work queue has room again; {} "
                                          "notification attempts were skipped",
                                          recovered));
      }
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int64_t running_ = 0;                      // guarded by mu_
  int drainers_ = 0;                         // guarded by mu_
  uint64_t skipped_ = 0;                     // guarded by mu_
  uint64_t skippedWhileFull_ = 0;            // guarded by mu_
  bool full_ = false;                        // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
};

WorkQueue& work() {
  // Never destroyed: drainers may still run while static destructors do.
  static WorkQueue* q = new WorkQueue();
  return *q;
}

enum class Kind { kGeneric, kChannel };

std::string_view kindWord(Kind k) { return k == Kind::kChannel ? "channel-specific" : "generic"; }

// What a notification about `channel` for a client is: its alias, kind and switches.
struct Scope {
  uint32_t channelID = 0;
  std::string channelUuid;
  std::string alias;
  Kind kind = Kind::kGeneric;
  bool channelEnabled = true;
  bool ownEnabled = true;
};

// Caller holds s.mu; takes the channel's read lock.
Scope scopeOf(const Somebody& s, const Channel& ch) {
  Scope sc;
  sc.channelID = ch.ID;
  sc.channelUuid = ch.Uuid;
  std::string channelAlias;
  {
    std::shared_lock lock(ch.mu);
    channelAlias = ch.Alias;
    sc.channelEnabled = ch.NotificationEnabled;
  }
  std::string ownAlias;
  if (auto it = s.ChannelMetadata.find(ch.ID); it != s.ChannelMetadata.end()) {
    ownAlias = it->second.Alias;
    sc.ownEnabled = it->second.NotificationEnabled;
  }
  sc.alias = !ownAlias.empty() ? ownAlias : !channelAlias.empty() ? channelAlias : s.RelayAlias;
  sc.kind = !sc.alias.empty() && sc.alias != s.RelayAlias ? Kind::kChannel : Kind::kGeneric;
  return sc;
}

// A composed notification and what its log line names.
struct Composed {
  PushNotification push;
  int64_t count = 0;
  std::string alias;
};

// Counts and composes the notification of `sc` and, when one is to be sent, records
// its time and count. Caller holds s.mu as writer (the record belongs to the same
// hold as the decision that led here).
std::optional<Composed> composeAndRecordUnsafe(Somebody& s, const Scope& sc, Clock::time_point now)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
  bool allowed = sc.channelEnabled && sc.ownEnabled;
  const std::vector<Envelope> msgs = s.delivery->Queued();
  int64_t count = 0;
  if (sc.kind == Kind::kChannel) {
    count = std::count_if(msgs.begin(), msgs.end(),
                          [&](const Envelope& m) { return m.msg->ToRlyChanId == sc.channelID; });
  } else {
    count = static_cast<int64_t>(msgs.size());
    // Any waiting message of a channel that allows notifications allows this one.
    std::unordered_map<uint32_t, bool> checked;
    for (size_t i = 0; !allowed && i < msgs.size(); ++i) {
      const uint32_t id = msgs[i].msg->ToRlyChanId;
      auto [it, fresh] = checked.try_emplace(id, false);
      if (!fresh) continue;
      ChannelPtr other = GetChannel(id);
      if (!other) continue;
      {
        std::shared_lock lock(other->mu);
        if (!other->NotificationEnabled) continue;
      }
      auto md = s.ChannelMetadata.find(id);
      allowed = md == s.ChannelMetadata.end() || md->second.NotificationEnabled;
    }
  }
  int64_t last = 0;
  if (sc.kind == Kind::kChannel) {
    auto it = s.channelLastNotificationMessageCount.find(sc.channelID);
    if (it != s.channelLastNotificationMessageCount.end()) last = it->second;
  } else {
    last = s.LastNotificationMessageCount;
  }
  int64_t badge = std::max<int64_t>(0, count - last);
  if (badge == 0 && count > 0) badge = 1;

  if (count == 0 || s.FCMToken.empty() || !allowed || !PushSenderPresent()) return std::nullopt;

  Composed c;
  c.count = count;
  c.alias = sc.alias;
  c.push.deviceToken = s.FCMToken;
  c.push.title = kTitle;
  if (!sc.alias.empty()) {
    c.push.body = fmt::format("[ {} ]{}{}", sc.alias,
                              sc.kind == Kind::kChannel ? " chat space has " : " relay has ",
                              getNotificationMessage(count));
  }
  c.push.channel = sc.channelUuid;
  c.push.badge =
      static_cast<int32_t>(std::min<int64_t>(badge, std::numeric_limits<int32_t>::max()));

  if (sc.kind == Kind::kChannel) {
    s.channelLastNotificationTime[sc.channelID] = now;
    s.channelLastNotificationMessageCount[sc.channelID] = count;
  } else {
    s.LastNotificationTime = now;
    s.LastNotificationMessageCount = count;
  }
  return c;
}

// Logs and hands a composed notification to the push sender. No lock held.
void deliver(const SomebodyPtr& s, const Composed& c) {
  utilz::Logd(kSendTag,
              "Sending notification to user {}: {} total messages ({} new) "
              "from {}",
              s->ID, c.count, c.push.badge, c.alias);
  if (PushSender send = currentSender()) send(s, c.push);
}

// Clears the timer slot of `kind` when it still holds the timer `mine` (a reset or a
// newer timer may have replaced it meanwhile).
void clearTimerSlot(const SomebodyPtr& s, Kind kind, uint32_t channelID,
                    const std::shared_ptr<std::weak_ptr<utilz::Timer>>& mine) {
  std::unique_lock lock(s->mu);
  utilz::TimerHandle t = mine->lock();
  if (!t) return;
  if (kind == Kind::kGeneric) {
    if (s->notificationTimer == t) s->notificationTimer.reset();
    return;
  }
  auto it = s->channelNotificationTimers.find(channelID);
  if (it != s->channelNotificationTimers.end() && it->second == t) {
    s->channelNotificationTimers.erase(it);
  }
}

// Sets the one-shot timer of `sc.kind`, replacing a timer still set there. When it
// fires, its send goes through the work queue; the slot is cleared after the send.
// Caller holds s->mu as writer.
void scheduleTimerUnsafe(const SomebodyPtr& s, const Scope& sc, std::chrono::nanoseconds delay,
                         const ChannelPtr& channel) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) {
  auto mine = std::make_shared<std::weak_ptr<utilz::Timer>>();
  const Kind kind = sc.kind;
  const uint32_t channelID = sc.channelID;
  std::weak_ptr<Somebody> weak = s;
  utilz::TimerHandle t = utilz::AfterFunc(delay, [weak, channel, kind, channelID, mine] {
    SomebodyPtr s = weak.lock();
    if (!s) return;
    bool queued = work().Submit([s, channel, kind, channelID, mine] {
      sendNotificationNow(s, channel);
      clearTimerSlot(s, kind, channelID, mine);
    });
    if (!queued) clearTimerSlot(s, kind, channelID, mine);
  });
  *mine = t;  // read by the callback only under s->mu, which is held here
  if (kind == Kind::kGeneric) {
    s->stopNotificationTimerUnsafe();
    s->notificationTimer = std::move(t);
  } else {
    s->stopChannelNotificationTimerUnsafe(channelID);
    s->channelNotificationTimers[channelID] = std::move(t);
  }
}

}  // namespace

void SetPushSender(PushSender s) {
  std::lock_guard lock(senderMu);
  sender = std::move(s);
}

bool PushSenderPresent() {
  std::lock_guard lock(senderMu);
  return static_cast<bool>(sender);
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
  if (!PushSenderPresent() || !shouldSendNotification(recipient, channel, messageOptions)) return;
  work().Submit([recipient, channel] { sendRateLimitedNotification(recipient, channel); });
}

void NotifyQueued(uint32_t clientID, const std::vector<Envelope>& msgs) {
  SomebodyPtr s = GetSomebody(clientID);
  if (!s) return;
  for (const Envelope& m : msgs) {
    if (ChannelPtr ch = GetChannel(m.msg->ToRlyChanId)) {
      maybeStartNotification(s, ch, m.msg->Options);
    }
  }
}

void sendRateLimitedNotification(const SomebodyPtr& somebody, const ChannelPtr& channel) {
  if (!channel) return;
  const std::chrono::nanoseconds interval = intervals.notification;
  const Clock::time_point now = Clock::now();
  std::optional<Composed> composed;
  std::string timerLine;
  {
    std::unique_lock lock(somebody->mu);
    const Scope sc = scopeOf(*somebody, *channel);
    std::chrono::nanoseconds elapsed;
    bool pending;
    if (sc.kind == Kind::kChannel) {
      auto it = somebody->channelLastNotificationTime.find(sc.channelID);
      elapsed = it == somebody->channelLastNotificationTime.end() ? interval : now - it->second;
      pending = somebody->channelNotificationTimers.count(sc.channelID) > 0;
    } else {
      elapsed = somebody->LastNotificationTime == Clock::time_point{}
                    ? std::chrono::nanoseconds::max()
                    : now - somebody->LastNotificationTime;
      pending = somebody->notificationTimer != nullptr;
    }
    if (elapsed >= interval) {
      composed = composeAndRecordUnsafe(*somebody, sc, now);
    } else if (!pending) {
      // A clock that went back gives a negative elapsed time: wait one interval.
      std::chrono::nanoseconds delay = std::min(interval - elapsed, interval);
      timerLine = fmt::format("Setting {} notification timer for user {} (channel {})",
                              kindWord(sc.kind), somebody->ID, sc.channelID);
      scheduleTimerUnsafe(somebody, sc, delay, channel);
    }
  }
  if (!timerLine.empty()) utilz::Logd(kSendTag, timerLine);
  if (composed) deliver(somebody, *composed);
}

void sendNotificationNow(const SomebodyPtr& somebody, const ChannelPtr& channel) {
  if (!channel) return;
  std::optional<Composed> composed;
  {
    std::unique_lock lock(somebody->mu);
    composed = composeAndRecordUnsafe(*somebody, scopeOf(*somebody, *channel), Clock::now());
  }
  if (composed) deliver(somebody, *composed);
}

std::string getNotificationMessage(int64_t count) {
  if (count == 1) return "1 new message";
  return fmt::format("{} new messages", count);
}

uint32_t findSomebodyByFCMToken(const std::string& token) {
  for (const SomebodyPtr& s : AllSomebodys()) {
    std::shared_lock lock(s->mu);
    if (s->FCMToken == token) return s->ID;
  }
  return 0;
}

std::pair<bool, std::string> ShareFCMToken(uint32_t userID, const std::string& token) {
  constexpr std::string_view kTag = "ShareFCMToken";
  if (token.empty()) {
    utilz::Logd(kTag, "user {} provided empty token", userID);
    return {false, "empty FCM token"};
  }
  SomebodyPtr s = GetSomebody(userID);
  if (!s) {
    utilz::Loge(kTag, fmt::format("Somebody {} not found", userID));
    return {false, "Internal Error, client not found, try reconnecting"};
  }
  const uint32_t old = findSomebodyByFCMToken(token);
  if (old != 0 && old != userID) {
    utilz::Logv(kTag,
                "FCM token reuse detected: old user {} -> new user {} (device "
                "reinstall)",
                old, userID);
    if (SomebodyPtr o = GetSomebody(old)) {
      // Its pending timers would otherwise still notify the device about the old
      // identity's queue.
      std::unique_lock lock(o->mu);
      o->FCMToken.clear();
      o->resetNotificationStateUnsafe();
    }
    RemoveSomebody(old);
  }
  {
    std::unique_lock lock(s->mu);
    s->FCMToken = token;
    s->FCMTokenError = false;
  }
  NoteClientChanged(userID);
  utilz::Logv(kTag, "user {} FCM token assigned: {}", userID, token);
  return {true, ""};
}

NotificationWorkStats NotificationWork() { return work().Stats(); }

size_t StopNotificationWork() { return work().Stop(); }

void resetNotificationWorkForTest() { work().ResetForTest(); }

}  // namespace bloc
