/*
 * Tests the notification path end to end: the fixture routes messages from a trusted sender to
 * offline clients, a Recorder stands in for the push sender, and a fake clock drives the
 * rate-limit timers. Tests set intervals.notification, send, then drain the worker pool so queued
 * notification work finishes before checking. Helpers read a client's NotificationBook through
 * WithNotificationBook to see pending timers and recorded counts. Hold and Release stall the
 * broker call to probe concurrency and the bounded work queue.
 */
#include "bloc/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bloc/actions.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/receiving.h"
#include "tests/support/capture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_stream.h"
#include "tests/support/timing.h"
#include "utilz/logz.h"
#include "utilz/timer.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::FakeStream;
using testsupport::kSlowdown;

using std::chrono::milliseconds;

struct Sent {
  uint32_t user;
  PushNotification push;
};

// Records every notification handed to the broker; can hold sends until released.
class Recorder {
 public:
  // Each send appends, wakes waiters, then blocks its worker while hold_ is set; one condition
  // variable serves both the list and the flag, so every change notifies all waiters.
  void Install() {
    SetPushSender([this](const SomebodyPtr& s, const PushNotification& p) {
      std::unique_lock lock(mu_);
      sent_.push_back({s->ID, p});
      cv_.notify_all();
      // The wait releases mu_, so Sent_ and WaitFor still work while a send is held.
      cv_.wait(lock, [&] { return !hold_; });
    });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<Sent> Sent_() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Sent> WaitFor(size_t n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Returns what arrived even on timeout, so callers must check the size.
    cv_.wait_for(lock, timeout * kSlowdown, [&] { return sent_.size() >= n; });
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool hold_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears clients, channels and config left by an earlier test.
    ResetForTest();
    utilz::LogLevel = utilz::kLogNone;
    Config.NoRegistryDump = true;
    rec.Install();
    // Tests address the sender's three channels as IDs 1 to 3.
    sender = ClientHelloTrusted("sender", "", "", {"room", "family", "work"}, {}, {{}, {}, {}});
    ASSERT_NE(sender, nullptr);
  }
  void TearDown() override {
    // A send still held in the recorder would otherwise keep DrainWorkers waiting.
    rec.Release();
    utilz::DrainWorkers();
    ResetForTest();
  }

  // An offline client with a device token in the three channels, with notifications
  // on; `channelAliases` (when given) become the channels' own aliases.
  SomebodyPtr offline(const std::string& uuid, const std::string& relayAlias,
                      std::vector<ChannelMetadata> channelSettings = {},
                      std::vector<SomebodyChannelMetadata> own = {}) {
    // By default, notifications are on and there is no own alias in each channel.
    if (own.empty()) own.assign(3, {true, ""});
    SomebodyPtr s =
        ClientHelloTrusted(uuid, "", relayAlias, {"room", "family", "work"}, channelSettings, own);
    EXPECT_NE(s, nullptr);
    // Without a token, maybeStartNotification queues no work.
    s->SetDeviceToken("token-" + uuid);
    return s;
  }
  // A message from `sender` to channel `id`, routed as a client would send it.
  void send(uint32_t channel, uint32_t options = 0) {
    Message m;
    m.FromRlyUserId = sender->ID;
    m.ToRlyChanId = channel;
    m.Options = options;
    m.Data = std::make_shared<const std::string>("payload");
    ASSERT_EQ(SendMessageToChannel(&m), "");
  }
  // Reads the book under the same hold the notification code takes.
  static bool genericTimer(const SomebodyPtr& s) {
    return s->WithNotificationBook(
        [](const NotificationInputs&, NotificationBook& book) { return book.TimerPending({}); });
  }
  static size_t channelTimers(const SomebodyPtr& s) {
    return s->WithNotificationBook([](const NotificationInputs&, NotificationBook& book) {
      size_t n = 0;
      for (uint32_t id : {1u, 2u, 3u})
        n += book.TimerPending({NotificationBook::Kind::kChannel, id});
      return n;
    });
  }
  static int64_t genericCount(const SomebodyPtr& s) {
    return s->WithNotificationBook(
        [](const NotificationInputs&, NotificationBook& book) { return book.LastCount({}); });
  }
  // Moves time on by `d` and waits for the work the fired timers handed over.
  void advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    // Fired timers only submit work; the drain lets their sends finish.
    utilz::DrainWorkers();
  }

  testsupport::FakeClock clock;
  Recorder rec;
  SomebodyPtr sender;
};

TEST_F(NotifyTest, FirstMessageNotifiesAtOnceAndTheNextOnesFoldIntoOneTimer) {
  intervals.notification = std::chrono::minutes(5);
  SomebodyPtr bob = offline("bob", "Home");
  // The fake clock stands still: the first message goes out at once, the second sets a timer for
  // the full five minutes, and the third finds it pending.
  send(1);
  utilz::DrainWorkers();
  std::vector<Sent> sent = rec.Sent_();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, bob->ID);
  EXPECT_EQ(sent[0].push.deviceToken, "token-bob");
  EXPECT_EQ(sent[0].push.title, "Orvane");
  // One message queued and nothing recorded gives badge 1 - 0 = 1.
  EXPECT_EQ(sent[0].push.badge, 1);
  EXPECT_EQ(sent[0].push.channel, "room");
  EXPECT_EQ(sent[0].push.body, "[ Home ] relay has 1 new message");

  send(1);
  send(1);  // inside the interval too: the pending timer will count it
  utilz::DrainWorkers();
  EXPECT_EQ(rec.Sent_().size(), 1u);
  EXPECT_TRUE(genericTimer(bob));

  // One second short of the timer's delay.
  advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_EQ(rec.Sent_().size(), 1u) << "not before the interval is over";
  advance(std::chrono::seconds(1));
  sent = rec.Sent_();
  ASSERT_EQ(sent.size(), 2u);
  // The timer counts the whole queue (3) and badges what is new since the recorded 1: 3 - 1 = 2.
  EXPECT_EQ(sent[1].push.body, "[ Home ] relay has 3 new messages");
  EXPECT_EQ(sent[1].push.badge, 2);
  utilz::DrainWorkers();
  EXPECT_FALSE(genericTimer(bob)) << "the slot is cleared after the send";
}

TEST_F(NotifyTest, TimerSendCountsTheWholeQueueAndBadgesWhatIsNew) {
  intervals.notification = std::chrono::minutes(5);
  SomebodyPtr bob = offline("bob", "Home");
  send(1);
  utilz::DrainWorkers();
  send(1);
  utilz::DrainWorkers();
  advance(std::chrono::minutes(5));
  std::vector<Sent> sent = rec.Sent_();
  ASSERT_EQ(sent.size(), 2u);
  // Two queued against the recorded 1 gives badge 2 - 1 = 1.
  EXPECT_EQ(sent[1].push.body, "[ Home ] relay has 2 new messages");
  EXPECT_EQ(sent[1].push.badge, 1);
}

TEST_F(NotifyTest, AliasesChooseTheKindAndTheBody) {
  struct Case {
    const char* name;
    std::string relayAlias;
    std::string channelAlias;
    std::string ownAlias;
    std::string body;
    bool channelSpecific;
  };
  // A non-empty alias that differs from the relay alias makes the kind channel-specific; with no
  // alias at all, the body stays empty.
  const Case cases[] = {
      {"relay alias only", "Home", "", "", "[ Home ] relay has 1 new message", false},
      {"channel alias", "Home", "Family", "", "[ Family ] chat space has 1 new message", true},
      {"own alias wins", "Home", "Family", "Mine", "[ Mine ] chat space has 1 new message", true},
      {"channel alias equals relay alias", "Home", "Home", "", "[ Home ] relay has 1 new message",
       false},
      {"no alias at all", "", "", "", "", false},
  };
  // An hour keeps each case's second message inside the interval.
  intervals.notification = std::chrono::hours(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    // Only channel 1, where the messages go, takes the case's alias.
    std::vector<ChannelMetadata> settings = {
        {true, c.channelAlias}, {true, "Family"}, {true, "Work"}};
    std::vector<SomebodyChannelMetadata> own = {{true, c.ownAlias}, {true, ""}, {true, ""}};
    SomebodyPtr s = offline("user" + std::to_string(n++), c.relayAlias, settings, own);
    send(1);
    utilz::DrainWorkers();
    send(1);  // inside the interval: a timer of the same kind
    utilz::DrainWorkers();
    std::vector<Sent> sent = rec.Sent_();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].push.body, c.body);
    // Which slot holds the timer shows the kind the alias chose.
    EXPECT_EQ(genericTimer(s), !c.channelSpecific);
    EXPECT_EQ(channelTimers(s), c.channelSpecific ? 1u : 0u);
    // Stops this client's timers so none fires during a later case.
    s->ResetNotificationState();
    RemoveSomebody(s->ID);
  }
}

TEST_F(NotifyTest, EachChannelAliasIsRateLimitedOnItsOwn) {
  intervals.notification = std::chrono::hours(1);
  // Channel 1 has no alias, so it shares the generic limit under the relay alias; channels 2 and 3
  // each get their own.
  SomebodyPtr bob = offline("bob", "Home", {{true, ""}, {true, "Family"}, {true, "Work"}});
  send(2);
  send(3);
  // Channel 1 goes last, so the generic notification counts all three queued messages, while each
  // channel-specific one counts only its own channel's message.
  send(1);
  utilz::DrainWorkers();
  std::vector<std::string> bodies;
  for (const Sent& s : rec.Sent_()) bodies.push_back(s.push.body);
  EXPECT_THAT(bodies, UnorderedElementsAre("[ Family ] chat space has 1 new message",
                                           "[ Work ] chat space has 1 new message",
                                           "[ Home ] relay has 3 new messages"));
  // Every kind is now inside its interval: there is no send, and one timer is set per kind.
  send(2);
  send(3);
  send(1);
  utilz::DrainWorkers();
  EXPECT_EQ(rec.Sent_().size(), 3u);
  EXPECT_TRUE(genericTimer(bob));
  EXPECT_EQ(channelTimers(bob), 2u);
}

TEST_F(NotifyTest, NothingStartsForSilentMessagesOrSwitchedOffNotifications) {
  struct Case {
    const char* name;
    std::vector<ChannelMetadata> channelSettings;
    std::vector<SomebodyChannelMetadata> own;
    uint32_t options;
    size_t want;
  };
  // Options 1 alone is silent; the channel's switch and the member's own switch can each veto a
  // notification.
  const Case cases[] = {
      {"options 0", {}, {}, 0, 1},
      {"options 2", {}, {}, 2, 1},
      {"options 3", {}, {}, 3, 1},
      {"options 1 (silent)", {}, {}, 1, 0},
      {"channel disallows", {{false, ""}, {true, ""}, {true, ""}}, {}, 0, 0},
      {"member switched off", {}, {{false, ""}, {true, ""}, {true, ""}}, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    SomebodyPtr s = offline("user" + std::to_string(n++), "Home", c.channelSettings, c.own);
    send(1, c.options);
    utilz::DrainWorkers();
    EXPECT_EQ(rec.Sent_().size(), c.want);
    // A single message never meets the rate limit, so no case leaves a timer.
    EXPECT_FALSE(genericTimer(s));
    // Back to the defaults for the next client.
    {
      // The disallowing case turned channel 1 off for every member.
      ChannelPtr ch = GetChannel(1);
      std::unique_lock lock(ch->mu);
      ch->NotificationEnabled = true;
    }
    RemoveSomebody(s->ID);
  }
}

TEST_F(NotifyTest, StreamOpenAndEmptyingAckStopPendingTimers) {
  intervals.notification = std::chrono::minutes(5);
  struct Case {
    const char* name;
    std::function<void(const SomebodyPtr&)> reset;
  };
  std::shared_ptr<FakeStream> stream;
  const Case cases[] = {
      {"stream opened",
       [&](const SomebodyPtr& s) {
         stream = std::make_shared<FakeStream>();
         ASSERT_FALSE(RegisterMsgStream(s->ID, stream));
         EndMsgStream(s->ID, stream.get());
       }},
      {"queue emptied by an ack",
       [&](const SomebodyPtr& s) {
         // Clears the two messages sent before the reset.
         AckResult r = AckMessages(s->ID, 1000);
         EXPECT_EQ(r.cleared, 2u);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    SomebodyPtr s = offline("user" + std::to_string(n++), "Home");
    send(1);
    utilz::DrainWorkers();
    send(1);
    utilz::DrainWorkers();
    ASSERT_TRUE(genericTimer(s));
    c.reset(s);
    EXPECT_FALSE(genericTimer(s));
    // After two intervals, a timer still alive would surely have fired.
    advance(intervals.notification * 2);
    EXPECT_EQ(rec.Sent_().size(), 1u) << "the stopped timer never fired";
    // Empties the queue so the next notification counts only the new message.
    AckMessages(s->ID, 1000);
    send(1);  // after the reset the next message notifies at once
    utilz::DrainWorkers();
    ASSERT_EQ(rec.Sent_().size(), 2u);
    // The count is 1 because the earlier messages were acknowledged first.
    EXPECT_EQ(rec.Sent_()[1].push.body, "[ Home ] relay has 1 new message");
    s->ResetNotificationState();
    RemoveSomebody(s->ID);
  }
}

TEST_F(NotifyTest, TimerWithNothingLeftToTellSendsAndRecordsNothing) {
  intervals.notification = std::chrono::minutes(5);
  SomebodyPtr bob = offline("bob", "Home");
  send(1);
  utilz::DrainWorkers();
  send(1);
  utilz::DrainWorkers();
  ASSERT_EQ(genericCount(bob), 1);
  bob->SetDeviceToken("");  // a failed send cleared it meanwhile
  advance(intervals.notification * 2);
  EXPECT_EQ(rec.Sent_().size(), 1u);
  // Composing stops at the empty token before recording, so the count stays 1; the slot is still
  // cleared after the attempt.
  EXPECT_EQ(genericCount(bob), 1) << "nothing recorded";
  EXPECT_FALSE(genericTimer(bob));
}

TEST_F(NotifyTest, MessageDuringATimersSendStartsNoNewTimer) {
  intervals.notification = std::chrono::minutes(5);
  SomebodyPtr bob = offline("bob", "Home");
  send(1);
  utilz::DrainWorkers();
  send(1);
  utilz::DrainWorkers();
  ASSERT_TRUE(genericTimer(bob));
  // The held send keeps the timer's work running, and that work clears the slot only after the
  // send returns.
  rec.Hold();
  clock.Advance(intervals.notification);
  ASSERT_EQ(rec.WaitFor(2, milliseconds(3000)).size(), 2u);  // the timer's send, held
  // The timer's send was recorded at the current fake time, so this message falls inside the
  // interval.
  send(1);
  // The message's task finds the fired timer still in its slot and leaves it alone.
  const auto until = std::chrono::steady_clock::now() + milliseconds(200) * kSlowdown;
  // Polls until the message's work has run.
  while (NotificationWork().pending > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(NotificationWork().pending, 1) << "only the held send is left";
  EXPECT_TRUE(genericTimer(bob));
  rec.Release();
  utilz::DrainWorkers();
  EXPECT_FALSE(genericTimer(bob)) << "cleared after the send";
  // No new timer was set, so nothing more goes out.
  advance(intervals.notification * 2);
  EXPECT_EQ(rec.Sent_().size(), 2u);
}

TEST_F(NotifyTest, BadgeCountsWhatIsNewAndIsNeverZero) {
  SetPushSender(nullptr);  // queue without notifying
  SomebodyPtr bob = offline("bob", "Home");
  for (int i = 0; i < 3; ++i) send(1);
  rec.Install();
  ChannelPtr room = GetChannel(1);
  // Three queued and nothing recorded gives badge 3.
  sendNotificationNow(bob, room);
  AckMessages(bob->ID, 2);  // one message left: no reset
  // One left against a recorded 3: 1 - 3 clamps to 0, then becomes 1 because a message waits.
  sendNotificationNow(bob, room);
  send(1);
  send(1);
  utilz::DrainWorkers();  // rate-limited: a timer, nothing sent
  // A direct call skips the rate limit: 3 queued against the recorded 1 gives badge 2.
  sendNotificationNow(bob, room);
  std::vector<std::pair<std::string, int>> got;
  for (const Sent& s : rec.Sent_()) got.emplace_back(s.push.body, s.push.badge);
  EXPECT_THAT(got,
              ElementsAre(std::pair<std::string, int>{"[ Home ] relay has 3 new messages", 3},
                          std::pair<std::string, int>{"[ Home ] relay has 1 new message", 1},
                          std::pair<std::string, int>{"[ Home ] relay has 3 new messages", 2}));
  // Stops the timer that the rate-limited work set.
  bob->ResetNotificationState();
}

// The decision to send and the record of the send are one step: tasks racing for the
// same client and kind send once, and the others leave one timer.
TEST_F(NotifyTest, RacingTasksForOneClientSendOnce) {
  intervals.notification = std::chrono::hours(1);
  SomebodyPtr bob = offline("bob", "Home");
  for (int i = 0; i < 8; ++i) send(1);
  utilz::DrainWorkers();  // the routing's own notification work is through before the race
  rec.Clear();
  // Forgets the routing's sends so every thread starts with no send and no timer recorded.
  bob->ResetNotificationState();
  ChannelPtr room = GetChannel(1);
  std::vector<std::thread> threads;
  // The threads spin on go so that their calls overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      sendRateLimitedNotification(bob, room);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.Sent_().size(), 1u);
  // Of the losers, the first sets the one timer and the rest find it pending.
  EXPECT_TRUE(genericTimer(bob));
}

// A stalled broker: notification work beyond the bound is skipped and counted, routing
// goes on, and work is accepted again once the queue has room.
TEST_F(NotifyTest, StalledBrokerFillsTheBoundedQueueAndSkipsTheRest) {
  intervals.notification = std::chrono::hours(1);
  // Five pieces may wait or run at once.
  Config.NotifyMaxPending = 5;
  std::vector<SomebodyPtr> users;
  for (int i = 0; i < 12; ++i) users.push_back(offline("u" + std::to_string(i), "Home"));
  // Each accepted piece sends at once and blocks at the held broker, so five pieces fill the queue
  // and stay there.
  rec.Hold();
  // This level prints the queue's error and recovery lines into the capture.
  utilz::LogLevel = utilz::kLogProduction;
  std::vector<std::string> lines;
  NotificationWorkStats stalled, released;
  std::chrono::steady_clock::duration routing;
  {
    testsupport::StdoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) send(1);  // 12 recipients each time
    routing = std::chrono::steady_clock::now() - start;
    stalled = NotificationWork();
    rec.Release();
    utilz::DrainWorkers();
    released = NotificationWork();
    for (const std::string& l : out.Lines()) {
      if (l.find("[Notify]") != std::string::npos) lines.push_back(l);
    }
  }
  EXPECT_EQ(stalled.pending, 5);
  // 20 rounds of 12 recipients make 240 submissions; with 5 accepted, 235 were refused.
  EXPECT_EQ(stalled.skipped, 20u * 12u - 5u);
  EXPECT_LT(routing, std::chrono::seconds(2) * kSlowdown) << "routing never waits for the broker";
  EXPECT_EQ(released.pending, 0);
  // The full state is logged once when it starts; the first piece to finish afterwards reports the
  // skips made meanwhile.
  EXPECT_THAT(lines,
              ElementsAre("[E][Notify] Notification work queue full (5 pending): skipping "
                          "notifications",
                          "[P][Notify] Notification work queue has room again; 235 notification "
                          "attempts were skipped"));

  // Room again: the next message of a client that was skipped notifies. (The five
  // that were notified leave, so their rate-limited work cannot fill the queue first.)
  for (int i = 0; i < 5; ++i) RemoveSomebody(users[i]->ID);
  const size_t before = rec.Sent_().size();
  utilz::LogLevel = utilz::kLogNone;
  // The seven remaining clients were never notified, so this message notifies them at once.
  send(1);
  utilz::DrainWorkers();
  EXPECT_GT(rec.Sent_().size(), before);
  for (const SomebodyPtr& u : users) u->ResetNotificationState();
}

TEST_F(NotifyTest, ShareFCMToken) {
  SomebodyPtr oldDevice = offline("old", "Home");
  // This client has no device token; it takes the old client's.
  SomebodyPtr fresh = ClientHelloTrusted("fresh", "", "", {"room"}, {}, {{true, ""}});
  struct Case {
    const char* name;
    uint32_t user;
    std::string token;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"empty token", fresh->ID, "", false, "empty FCM token"},
      {"unknown client", 999, "t", false, "Internal Error, client not found, try reconnecting"},
      {"same client again", oldDevice->ID, "token-old", true, ""},
      {"token of another client", fresh->ID, "token-old", true, ""},
  };
  {
    // Flags the old token as failed so the same-client case can show that sharing it again clears
    // the flag.
    SomebodySettings st = oldDevice->Settings();
    st.fcmTokenError = true;
    oldDevice->RestoreSettings(std::move(st));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, error] = ShareFCMToken(c.user, c.token);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    // Sharing one's own token finds oneself as the holder, so nothing is removed.
    if (std::string(c.name) == "same client again") {
      EXPECT_FALSE(oldDevice->GetAndClearFCMTokenError());
      EXPECT_EQ(GetSomebody(oldDevice->ID), oldDevice);
    }
  }
  // The last case moved the token: the older client is gone and its device forgotten.
  EXPECT_EQ(GetSomebody(oldDevice->ID), nullptr) << "the device's older identity is removed";
  EXPECT_EQ(findSomebodyByFCMToken("token-old"), fresh->ID);
  EXPECT_THAT(oldDevice->Settings().fcmToken, IsEmpty());
}

TEST(NotificationMessage, CountPhrase) {
  EXPECT_EQ(getNotificationMessage(1), "1 new message");
  EXPECT_EQ(getNotificationMessage(2), "2 new messages");
  // Zero takes the plural branch.
  EXPECT_EQ(getNotificationMessage(0), "0 new messages");
}

}  // namespace
}  // namespace bloc
