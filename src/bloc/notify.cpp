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
#include "utilz/clock.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"
#include "utilz/timer.h"

namespace bloc {

namespace {

using WallClock = std::chrono::system_clock;

constexpr std::string_view kSendTag = "sendPushNotification";
constexpr std::string_view kTitle = "Orvane";

utilz::Mutex senderMu;
PushSender sender ABSL_GUARDED_BY(senderMu);

PushSender currentSender() {
  utilz::MutexLock lock(senderMu);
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
      utilz::MutexLock lock(mu_);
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
    utilz::MutexLock lock(mu_);
    return {static_cast<int64_t>(queue_.size()) + running_, skipped_};
  }

  // Refuses work from now on and drops what waits; what runs finishes on its own.
  size_t Stop() {
    std::deque<std::function<void()>> dropped;
    {
      utilz::MutexLock lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    return dropped.size();  // destroyed here, outside mu_
  }

  void ResetForTest() {
    utilz::MutexLock lock(mu_);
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
        utilz::MutexLock lock(mu_);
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
        utilz::MutexLock lock(mu_);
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

  utilz::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  int64_t running_ ABSL_GUARDED_BY(mu_) = 0;
  int drainers_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t skipped_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t skippedWhileFull_ ABSL_GUARDED_BY(mu_) = 0;
  bool full_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

WorkQueue& work() {
  // Never destroyed: drainers may still run while static destructors do.
  static WorkQueue* q = new WorkQueue();
  return *q;
}

using Kind = NotificationBook::Kind;

std::string_view kindWord(Kind k) { return k == Kind::kChannel ? "channel-specific" : "generic"; }

// What a notification about `channel` for a client is: its alias, kind and switches.
struct Scope {
  uint32_t channelID = 0;
  std::string channelUuid;
  std::string alias;
  Kind kind = Kind::kGeneric;
  bool channelEnabled = true;
  bool ownEnabled = true;

  NotificationBook::Key key() const { return {kind, channelID}; }
};

// Takes the channel's read lock (after the client's, which the caller holds).
Scope scopeOf(const NotificationInputs& in, const Channel& ch) {
  Scope sc;
  sc.channelID = ch.ID;
  sc.channelUuid = ch.Uuid;
  std::string channelAlias;
  {
    utilz::ReaderLock lock(ch.mu);
    channelAlias = ch.Alias;
    sc.channelEnabled = ch.NotificationEnabled;
  }
  std::string ownAlias;
  if (const SomebodyChannelMetadata* md = in.ChannelSettings(ch.ID)) {
    ownAlias = md->Alias;
    sc.ownEnabled = md->NotificationEnabled;
  }
  sc.alias = !ownAlias.empty() ? ownAlias : !channelAlias.empty() ? channelAlias : in.relayAlias;
  sc.kind = !sc.alias.empty() && sc.alias != in.relayAlias ? Kind::kChannel : Kind::kGeneric;
  return sc;
}

// A composed notification and what its log line names.
struct Composed {
  PushNotification push;
  int64_t count = 0;
  std::string alias;
};

// Counts and composes the notification of `sc` and, when one is to be sent, records
// its time and count in `book`. Runs inside the client's hold of its book, so the
// record belongs to the same hold as the decision that led here.
std::optional<Composed> composeAndRecord(const Somebody& s, const NotificationInputs& in,
                                         NotificationBook& book, const Scope& sc,
                                         WallClock::time_point now) {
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
        utilz::ReaderLock lock(other->mu);
        if (!other->NotificationEnabled) continue;
      }
      const SomebodyChannelMetadata* md = in.ChannelSettings(id);
      allowed = md == nullptr || md->NotificationEnabled;
    }
  }
  const int64_t last = book.LastCount(sc.key());
  int64_t badge = std::max<int64_t>(0, count - last);
  if (badge == 0 && count > 0) badge = 1;

  if (count == 0 || in.fcmToken.empty() || !allowed || !PushSenderPresent()) return std::nullopt;

  Composed c;
  c.count = count;
  c.alias = sc.alias;
  c.push.deviceToken = in.fcmToken;
  c.push.title = kTitle;
  if (!sc.alias.empty()) {
    c.push.body = fmt::format("[ {} ]{}{}", sc.alias,
                              sc.kind == Kind::kChannel ? " chat space has " : " relay has ",
                              getNotificationMessage(count));
  }
  c.push.channel = sc.channelUuid;
  c.push.badge =
      static_cast<int32_t>(std::min<int64_t>(badge, std::numeric_limits<int32_t>::max()));
  book.Record(sc.key(), now, count);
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

// Forgets the timer of `key` when it is still the timer `mine` (a reset or a newer
// timer may have replaced it meanwhile).
void clearTimerSlot(const SomebodyPtr& s, NotificationBook::Key key,
                    const std::shared_ptr<std::weak_ptr<utilz::Timer>>& mine) {
  s->WithNotificationBook([&](const NotificationInputs&, NotificationBook& book) {
    book.ClearTimerIf(key, mine->lock());
  });
}

// Sets the one-shot timer of `sc`'s kind in `book`, replacing a timer still set there.
// When it fires, its send goes through the work queue; the slot is cleared after the
// send. Runs inside the client's hold of its book.
void scheduleTimer(const SomebodyPtr& s, NotificationBook& book, const Scope& sc,
                   std::chrono::nanoseconds delay, const ChannelPtr& channel) {
  // The timer refers to itself only weakly, through `mine`, which the callback reads
  // inside a hold of the book; it is set here, inside one too.
  auto mine = std::make_shared<std::weak_ptr<utilz::Timer>>();
  const NotificationBook::Key key = sc.key();
  std::weak_ptr<Somebody> weak = s;
  utilz::TimerHandle t = utilz::CurrentClock().AfterFunc(delay, [weak, channel, key, mine] {
    SomebodyPtr s = weak.lock();
    if (!s) return;
    bool queued = work().Submit([s, channel, key, mine] {
      sendNotificationNow(s, channel);
      clearTimerSlot(s, key, mine);
    });
    if (!queued) clearTimerSlot(s, key, mine);
  });
  *mine = t;
  book.SetTimer(key, std::move(t));
}

}  // namespace

void SetPushSender(PushSender s) {
  utilz::MutexLock lock(senderMu);
  sender = std::move(s);
}

bool PushSenderPresent() {
  utilz::MutexLock lock(senderMu);
  return static_cast<bool>(sender);
}

bool shouldSendNotification(const SomebodyPtr& somebody, const ChannelPtr& channel,
                            uint32_t messageOptions) {
  if (messageOptions == 1) return false;
  {
    utilz::ReaderLock lock(channel->mu);
    if (!channel->NotificationEnabled) return false;
  }
  return somebody->WantsNotificationsFor(channel->ID);
}

void maybeStartNotification(const SomebodyPtr& recipient, const ChannelPtr& channel,
                            uint32_t messageOptions) {
  if (recipient->HasDeviceToken("")) return;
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
  const WallClock::time_point now = utilz::CurrentClock().Now();
  std::optional<Composed> composed;
  std::string timerLine;
  somebody->WithNotificationBook([&](const NotificationInputs& in, NotificationBook& book) {
    const Scope sc = scopeOf(in, *channel);
    const NotificationBook::Decision d = book.Decide(sc.key(), now, interval);
    if (d.step == NotificationBook::Step::kSendNow) {
      composed = composeAndRecord(*somebody, in, book, sc, now);
    } else if (d.step == NotificationBook::Step::kSetTimer) {
      timerLine = fmt::format("Setting {} notification timer for user {} (channel {})",
                              kindWord(sc.kind), somebody->ID, sc.channelID);
      scheduleTimer(somebody, book, sc, d.delay, channel);
    }
  });
  if (!timerLine.empty()) utilz::Logd(kSendTag, timerLine);
  if (composed) deliver(somebody, *composed);
}

void sendNotificationNow(const SomebodyPtr& somebody, const ChannelPtr& channel) {
  if (!channel) return;
  const WallClock::time_point now = utilz::CurrentClock().Now();
  std::optional<Composed> composed =
      somebody->WithNotificationBook([&](const NotificationInputs& in, NotificationBook& book) {
        return composeAndRecord(*somebody, in, book, scopeOf(in, *channel), now);
      });
  if (composed) deliver(somebody, *composed);
}

std::string getNotificationMessage(int64_t count) {
  if (count == 1) return "1 new message";
  return fmt::format("{} new messages", count);
}

uint32_t findSomebodyByFCMToken(const std::string& token) {
  for (const SomebodyPtr& s : AllSomebodys()) {
    if (s->HasDeviceToken(token)) return s->ID;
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
    // Its pending timers would otherwise still notify the device about the old
    // identity's queue.
    if (SomebodyPtr o = GetSomebody(old)) o->ForgetDevice();
    RemoveSomebody(old);
  }
  s->SetDeviceToken(token);
  AwaitClientStored(userID);
  utilz::Logv(kTag, "user {} FCM token assigned: {}", userID, token);
  return {true, ""};
}

NotificationWorkStats NotificationWork() { return work().Stats(); }

size_t StopNotificationWork() { return work().Stop(); }

void resetNotificationWorkForTest() { work().ResetForTest(); }

}  // namespace bloc
