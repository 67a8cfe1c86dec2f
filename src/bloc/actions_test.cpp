/*
 * Tests message routing through a fixture that registers four clients over two channels, with fake
 * streams standing in for connected clients. Checks read what each stream received and the
 * sequence numbers left in each queue. Cases cover direct versus queued delivery, refusals and
 * their log lines, queue bounds, starts of push notifications, and verbose batch logging driven by
 * a fake clock.
 */
#include "bloc/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/notify.h"
#include "bloc/receiving.h"
#include "tests/support/capture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_stream.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FakeStream;
using testsupport::StdoutCapture;

// Members a (1), b (2), c (3) of channel 1; d (4) is registered but in channel 2 only.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before registering here and again in TearDown, so each test begins from the same state.
    // The registration order below makes a client 1, which the verbose test's expected log lines
    // name.
    ResetForTest();
    // Quiet logging keeps routing logs out of output a test captures; tests that check log lines
    // raise the level themselves.
    utilz::LogLevel = utilz::kLogNone;
    a = ClientHelloTrusted("a", "", "", {"chan"}, {}, {{}});
    b = ClientHelloTrusted("b", "", "", {"chan"}, {}, {{}});
    c = ClientHelloTrusted("c", "", "", {"chan"}, {}, {{}});
    d = ClientHelloTrusted("d", "", "", {"other"}, {}, {{}});
  }
  void TearDown() override { ResetForTest(); }

  // Data is a shared pointer, so a recipient's copy can be compared by pointer to show the payload
  // bytes were not copied.
  static Message msgFrom(const SomebodyPtr& s, uint32_t channel = 1, uint32_t options = 0) {
    Message m;
    m.FromRlyUserId = s->ID;
    m.ToRlyChanId = channel;
    m.Options = options;
    m.Data = std::make_shared<const std::string>("secret bytes");
    m.SenderUuid = "uuid-" + s->SUID;
    m.SenderCounter = 9;
    return m;
  }
  // No options are set. SendMessageToOne copies only the sender, channel, data, sender UUID and
  // counter, so the delivered copy has Options 0.
  static MessageOne oneFrom(const SomebodyPtr& from, const SomebodyPtr& to, uint32_t channel = 1) {
    MessageOne m;
    m.FromRlyUserId = from->ID;
    m.ToRlyUserId = to->ID;
    m.ToRlyChanId = channel;
    m.Data = std::make_shared<const std::string>("just for you");
    m.SenderUuid = "u";
    m.SenderCounter = 3;
    return m;
  }
  // The sequence numbers of the entries still held in the client's queue, in the order Queued()
  // returns them.
  static std::vector<uint64_t> queued(const SomebodyPtr& s) {
    std::vector<uint64_t> out;
    for (const auto& m : s->delivery->Queued()) out.push_back(m.Seq);
    return out;
  }
  // Registering a stream makes the client online for delivery; the returned fake records every
  // write and its number.
  static std::shared_ptr<FakeStream> online(const SomebodyPtr& s) {
    auto stream = std::make_shared<FakeStream>();
    RegisterMsgStream(s->ID, stream);
    return stream;
  }

  SomebodyPtr a, b, c, d;
};

TEST_F(ActionsTest, ChannelMessageReachesOnlineAndOfflineMembersButNotTheSender) {
  auto bStream = online(b);
  auto aStream = online(a);
  Message m = msgFrom(a);
  EXPECT_EQ(SendMessageToChannel(&m), "");
  EXPECT_EQ(SendMessageToChannel(&m), "");

  // b is online, so both copies go straight to its stream. Offline c gets queue numbers 1 and 2,
  // and b's empty queue shows that direct copies are not kept.
  ASSERT_THAT(bStream->Seqs(), ElementsAre(0u, 0u)) << "direct deliveries carry number 0";
  const Message& got = *bStream->Writes().back().env.msg;
  EXPECT_EQ(got.FromRlyUserId, a->ID);
  EXPECT_EQ(got.ToRlyChanId, 1u);
  EXPECT_EQ(got.SenderUuid, "uuid-a");
  EXPECT_EQ(got.SenderCounter, 9u);
  EXPECT_EQ(got.Data, m.Data) << "payload bytes are shared, not copied";
  EXPECT_THAT(queued(c), ElementsAre(1u, 2u));
  EXPECT_THAT(queued(b), IsEmpty());
  EXPECT_THAT(queued(a), IsEmpty());
  EXPECT_THAT(aStream->Seqs(), IsEmpty()) << "the sender never receives its own message";
}

TEST_F(ActionsTest, RefusalsDeliverNothing) {
  // Channel 2 is flagged deleted under its own lock; d is its member, so d's messages reach the
  // deleted check.
  ChannelPtr removed = GetChannel(2);
  {
    std::unique_lock lock(removed->mu);
    removed->Deleted = true;
  }
  Message unknownChannel = msgFrom(a, 9);
  Message deleted = msgFrom(d, 2);
  Message ghost = msgFrom(a);
  ghost.FromRlyUserId = 99;
  MessageOne toGhost = oneFrom(a, b);
  toGhost.ToRlyUserId = 99;
  MessageOne self = oneFrom(a, a);
  MessageOne outsider = oneFrom(a, d);
  // d's directed message to a fails on the deleted channel before any check on the target, because
  // the route checks come first.
  MessageOne oneDeleted = oneFrom(d, a, 2);

  struct Case {
    std::function<std::string()> send;
    std::string want;
    std::string log;
  };
  const Case cases[] = {
      {[] { return SendMessageToChannel(nullptr); }, "Message is nil",
       "[E][SendMessageToChannel] Message is nil"},
      {[&] { return SendMessageToChannel(&unknownChannel); }, "Channel not found",
       "[E][SendMessageToChannel] Channel not found"},
      {[&] { return SendMessageToChannel(&deleted); }, "Channel deleted",
       "[E][SendMessageToChannel] Channel deleted"},
      {[&] { return SendMessageToChannel(&ghost); }, "Sender not found",
       "[E][SendMessageToChannel] Sender not found"},
      {[] { return SendMessageToOne(nullptr); }, "Message is nil",
       "[E][SendMessageToOne] Message is nil"},
      {[&] { return SendMessageToOne(&oneDeleted); }, "Channel deleted",
       "[E][SendMessageToOne] Channel deleted"},
      {[&] { return SendMessageToOne(&toGhost); }, "Target user not found",
       "[E][SendMessageToOne] Target user not found"},
      {[&] { return SendMessageToOne(&self); }, "Cannot send to oneself",
       "[E][SendMessageToOne] Cannot send to oneself"},
      {[&] { return SendMessageToOne(&outsider); }, "Target user not in channel",
       "[E][SendMessageToOne] Target user not in channel"},
  };
  // Production level lets error lines through; each refusal must print exactly one line tagged
  // with its function.
  utilz::LogLevel = utilz::kLogProduction;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.want);
    StdoutCapture out;
    EXPECT_EQ(cs.send(), cs.want);
    EXPECT_THAT(out.Lines(), ElementsAre(cs.log));
  }
  // No refusal may leave anything queued for anyone.
  for (const SomebodyPtr& s : {a, b, c, d}) EXPECT_THAT(queued(s), IsEmpty());
}

TEST_F(ActionsTest, DirectedMessageReachesOnlyItsTargetWithOptionsZero) {
  auto bStream = online(b);
  MessageOne toB = oneFrom(a, b);
  MessageOne toC = oneFrom(a, c);
  EXPECT_EQ(SendMessageToOne(&toB), "");
  EXPECT_EQ(SendMessageToOne(&toC), "");
  ASSERT_THAT(bStream->Seqs(), ElementsAre(0u));
  const Message& got = *bStream->Writes().back().env.msg;
  EXPECT_EQ(got.Options, 0u);
  EXPECT_EQ(got.FromRlyUserId, a->ID);
  EXPECT_EQ(got.SenderCounter, 3u);
  EXPECT_EQ(*got.Data, "just for you");
  EXPECT_THAT(queued(c), ElementsAre(1u));
  EXPECT_THAT(queued(a), IsEmpty());
}

// A recipient at its queue bound (messages or bytes) is skipped, and told for a directed
// message; the others still get theirs, and nothing already queued goes.
TEST_F(ActionsTest, QueueBoundsRefuseOnlyWhatWouldPassThem) {
  struct Case {
    const char* name;
    int64_t maxMessages, maxBytes;
  };
  // The stored size of one record. A byte bound of two and a half records admits two copies (2 ×
  // one), while a third would need 3 × one.
  const size_t one = Delivery::RecordBytes(msgFrom(a));
  const Case cases[] = {
      {"messages", 2, kDefaultMaxQueueBytes},
      {"bytes", kDefaultMaxQueueMessages, static_cast<int64_t>(2 * one + one / 2)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // SetUp runs again, so each case starts from freshly registered clients before the bounds are
    // set.
    SetUp();
    Config.MaxQueueMessages = k.maxMessages;
    Config.MaxQueueBytes = k.maxBytes;
    Message m = msgFrom(a);
    ASSERT_EQ(SendMessageToChannel(&m), "");
    ASSERT_EQ(SendMessageToChannel(&m), "");
    EXPECT_THAT(queued(b), ElementsAre(1u, 2u));
    // b is full; c gets its third after it acknowledges one.
    bool emptied;
    // Acknowledging number 1 leaves c holding only 2, so c has room for a third while b stays at
    // its bound.
    c->delivery->AckMessagesUpTo(1, &emptied);
    EXPECT_EQ(SendMessageToChannel(&m), "") << "a channel message is not refused as a whole";
    EXPECT_THAT(queued(b), ElementsAre(1u, 2u));
    EXPECT_THAT(queued(c), ElementsAre(2u, 3u));
    MessageOne one = oneFrom(a, b);
    // A directed message to a full recipient is refused outright, and b keeps exactly 1 and 2.
    EXPECT_EQ(SendMessageToOne(&one), "Recipient queue full");
    EXPECT_THAT(queued(b), ElementsAre(1u, 2u));
  }
}

TEST_F(ActionsTest, RemovedMemberIsSkipped) {
  // c is removed, but its pointer still lets the test see that nothing was queued for it.
  RemoveSomebody(c->ID);
  Message m = msgFrom(a);
  EXPECT_EQ(SendMessageToChannel(&m), "");
  EXPECT_THAT(queued(b), ElementsAre(1u));
  EXPECT_THAT(queued(c), IsEmpty());
}

TEST_F(ActionsTest, StreamThatHasEndedGetsTheMessageQueued) {
  auto bStream = online(b);
  // The stream is registered and then aborted, so it cannot take the write; the test expects the
  // copy to be queued with number 1 instead.
  bStream->Abort();
  Message m = msgFrom(a);
  EXPECT_EQ(SendMessageToChannel(&m), "");
  EXPECT_THAT(bStream->Seqs(), IsEmpty());
  EXPECT_THAT(queued(b), ElementsAre(1u)) << "nothing is lost on a stream that just ended";
}

TEST_F(ActionsTest, NotificationStartsOnlyForQueuedMessagesThatMayNotify) {
  std::atomic<int> started{0};
  // Counts push starts; a start for any client other than c fails the test.
  SetPushSender([&](const SomebodyPtr& s, const PushNotification& push) {
    EXPECT_EQ(s, c);
    EXPECT_EQ(push.channel, "chan");
    ++started;
  });
  c->SetChannelSettings(1, {true, ""});  // registered with notifications off
  auto bStream = online(b);
  b->SetDeviceToken("token-b");  // online: never notified
  Message plain = msgFrom(a);
  Message silent = msgFrom(a, 1, 1);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    const Message* msg;
    int want;
  };
  // Cases run in order on shared state: the device token set in the second case stays for the
  // third and fourth.
  const Case cases[] = {
      {"no device token", [] {}, &plain, 0},
      {"token", [&] { c->SetDeviceToken("token-c"); }, &plain, 1},
      {"silent message", [] {}, &silent, 0},
      {"member switched it off",
       [&] {
         c->SetChannelSettings(1, {false, ""});
       },
       &plain, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    started = 0;
    cs.prepare();
    EXPECT_EQ(SendMessageToChannel(cs.msg), "");
    // Called before reading the count, so notification work started by the send has run.
    utilz::DrainWorkers();
    EXPECT_EQ(started.load(), cs.want);
  }
  // With no push sender set, the send must still succeed.
  SetPushSender(nullptr);  // no broker: never
  EXPECT_EQ(SendMessageToChannel(&plain), "");
}

TEST_F(ActionsTest, VerboseBatchesSummariseTenSecondWindows) {
  testsupport::FakeClock clock;
  // With a 10-second window, a's four messages at 0 s and one at 9 s form one batch. Advancing to
  // 10 s fires its timer, which logs 5 / 10 = 0.5 msg/sec.
  intervals.messageBatch = std::chrono::seconds(10);
  utilz::LogLevel = utilz::kLogVerbose;
  Message fromA = msgFrom(a);
  Message fromB = msgFrom(b);
  StdoutCapture out;
  for (int i = 0; i < 4; ++i) SendMessageToChannel(&fromA);
  clock.Advance(std::chrono::seconds(9));
  SendMessageToChannel(&fromA);  // still inside the window
  // b's batch starts at 9 s, so its timer is not yet due at 10 s, and b logs only its
  // first-message line.
  SendMessageToChannel(&fromB);
  clock.Advance(std::chrono::seconds(1));
  std::vector<std::string> batchLines;
  for (const std::string& l : out.Lines()) {
    if (l.rfind("[V][SendMessage]", 0) == 0) batchLines.push_back(l);
  }
  ASSERT_EQ(batchLines.size(), 3u) << ::testing::PrintToString(batchLines);
  EXPECT_EQ(batchLines[0], "[V][SendMessage] Received message from client 1 for channel 1");
  EXPECT_EQ(batchLines[1], "[V][SendMessage] Received message from client 2 for channel 1");
  EXPECT_THAT(
      batchLines[2],
      StartsWith("[V][SendMessage] Batch complete: 5 messages from client 1 (0.5 msg/sec)"));
  // Once fired, the batch timer is cleared, and CountSentMessage reports the next message as the
  // first of a new batch.
  EXPECT_EQ(a->StopTimers().batch, 0) << "the window's timer is gone with it";
  EXPECT_TRUE(a->CountSentMessage([] { return nullptr; })) << "the next message opens a new batch";
}

TEST_F(ActionsTest, NoBatchBookkeepingOutsideVerbose) {
  // A level other than verbose skips the bookkeeping: no line is printed, no timer is armed, and
  // the next counted message still opens a batch.
  utilz::LogLevel = utilz::kLogDebug;
  Message m = msgFrom(a);
  StdoutCapture out;
  SendMessageToChannel(&m);
  EXPECT_THAT(out.Take(), ::testing::Not(::testing::HasSubstr("SendMessage]")));
  EXPECT_EQ(a->StopTimers().batch, 0);
  EXPECT_TRUE(a->CountSentMessage([] { return nullptr; }));
}

}  // namespace
}  // namespace bloc
