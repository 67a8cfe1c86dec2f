/*
 * Drives a receiver's queue through channel sends, FakeStream delivery streams and
 * acknowledgements, checking what each stream is written and what stays queued. The fixture resets
 * the registries and registers a sender and a receiver in one channel, so numbering and IDs start
 * fresh in every test. Streams either complete each write inside the send call or hold completions
 * until Release, which lets a test send while the header or backlog is still in flight and watch
 * messages get parked. Cases cover the header contents, acknowledgement rules, the notification
 * reset, restoring after failed writes, stalled receivers and concurrent senders.
 */
#include "bloc/receiving.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bloc/actions.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "tests/support/capture.h"
#include "tests/support/fake_stream.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FakeStream;
using testsupport::StdoutCapture;

// Two members of one channel: `sender` (1) and `rcpt` (2), both offline.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests depend on this reset: the receiver's header reports relay-id 2 and its first queued
    // number is 1.
    ResetForTest();
    utilz::LogLevel = utilz::kLogNone;  // keep the registry dumps out of the output
    sender = ClientHelloTrusted("sender", "", "", {"chan"}, {}, {{}});
    rcpt = ClientHelloTrusted("rcpt", "", "", {"chan"}, {}, {{}});
  }
  void TearDown() override { ResetForTest(); }

  void send(int n = 1) {
    for (int i = 0; i < n; ++i) {
      Message m;
      m.FromRlyUserId = sender->ID;
      m.ToRlyChanId = 1;
      m.Data = std::make_shared<const std::string>("payload");
      ASSERT_EQ(SendMessageToChannel(&m), "");
    }
  }
  std::vector<uint64_t> queued() {
    std::vector<uint64_t> out;
    for (const auto& m : rcpt->delivery->Queued()) out.push_back(m.Seq);
    return out;
  }
  bool sending() { return rcpt->delivery->SendingCached(); }
  // kInline completes each write before the send call returns; kManual holds every completion
  // until Release; failAt makes that write index fail, with 0 being the header.
  std::shared_ptr<FakeStream> open(FakeStream::Completion mode = FakeStream::Completion::kInline,
                                   int failAt = -1) {
    auto stream = std::make_shared<FakeStream>(mode);
    if (failAt >= 0) stream->FailWrite(failAt);
    RegisterMsgStream(rcpt->ID, stream);
    current = stream;
    return stream;
  }
  // The transport ends the latest stream.
  void close() { EndMsgStream(rcpt->ID, current.get()); }

  SomebodyPtr sender, rcpt;
  std::shared_ptr<FakeStream> current;
};

TEST_F(QueueTest, BacklogWithHeaderIsResentOnEveryStreamUntilAcked) {
  send(3);
  EXPECT_THAT(queued(), ElementsAre(1u, 2u, 3u));

  auto first = open();
  EXPECT_THAT(*first->Header(), ElementsAre(std::pair<std::string, std::string>("total-count", "3"),
                                            std::pair<std::string, std::string>("relay-id", "2"),
                                            std::pair<std::string, std::string>("first-seq", "1"),
                                            std::pair<std::string, std::string>("last-seq", "3")));
  EXPECT_THAT(first->Seqs(), ElementsAre(1u, 2u, 3u));
  // Writes()[0] is the header, so index 1 is the first backlog message.
  EXPECT_EQ(*first->Writes()[1].env.msg->Data, "payload");
  EXPECT_THAT(queued(), ElementsAre(1u, 2u, 3u)) << "sent is not acknowledged";
  // With inline completion the whole run, header through parked messages, has already ended inside
  // open().
  EXPECT_FALSE(sending());

  close();
  // Nothing was acknowledged, so the new stream gets the same three numbers again.
  auto second = open();
  EXPECT_THAT(second->Seqs(), ElementsAre(1u, 2u, 3u));
}

TEST_F(QueueTest, EmptyBacklogSendsTheZeroHeader) {
  utilz::LogLevel = utilz::kLogVerbose;
  StdoutCapture out;
  auto s = open();
  std::string log = out.Take();
  // With nothing queued the header counts 0 and marks both sequence bounds as -1.
  EXPECT_THAT(*s->Header(), ElementsAre(std::pair<std::string, std::string>("total-count", "0"),
                                        std::pair<std::string, std::string>("relay-id", "2"),
                                        std::pair<std::string, std::string>("first-seq", "-1"),
                                        std::pair<std::string, std::string>("last-seq", "-1")));
  EXPECT_THAT(s->Seqs(), IsEmpty());
  EXPECT_NE(log.find("[V][Somebody] Sent zero-cache metadata header\n"), std::string::npos) << log;
}

TEST_F(QueueTest, AcknowledgementClearsUpToTheNumber) {
  send(3);
  struct Step {
    uint64_t ack;
    uint32_t cleared;
    std::vector<uint64_t> left;
    uint64_t lastAcked;
  };
  // Traced: ack 0 is not above LastAckedSeq 0, so nothing happens; ack 2 clears 1 and 2; a
  // repeated 2 and a lower 1 are ignored; ack 1000 clears 3, but the recorded number is capped at
  // 3.
  const Step steps[] = {
      {0, 0, {1, 2, 3}, 0}, {2, 2, {3}, 2}, {2, 0, {3}, 2}, {1, 0, {3}, 2}, {1000, 1, {}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ack);
    AckResult r = AckMessages(rcpt->ID, s.ack);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.cleared, s.cleared);
    EXPECT_EQ(queued(), s.left);
    EXPECT_EQ(rcpt->delivery->LastAckedSeq(), s.lastAcked);
  }
  // An acknowledgement past the numbers handed out counted only up to them, so the
  // next message is not born acknowledged: the client's own acknowledgement clears it.
  send(1);
  EXPECT_THAT(queued(), ElementsAre(4u));
  // 3 equals the recorded acknowledgement, so it clears nothing; only 4 clears the new message.
  EXPECT_EQ(AckMessages(rcpt->ID, 3).cleared, 0u);
  EXPECT_EQ(AckMessages(rcpt->ID, 4).cleared, 1u);
}

TEST_F(QueueTest, AckThatEmptiesTheQueueResetsNotificationBookkeeping) {
  send(2);
  std::atomic<int> fired{0};
  // The one-hour delays keep the timers from firing during the test, so only the reset can have
  // stopped them.
  utilz::TimerHandle generic = utilz::AfterFunc(std::chrono::hours(1), [&] { ++fired; });
  utilz::TimerHandle perChannel = utilz::AfterFunc(std::chrono::hours(1), [&] { ++fired; });
  using Kind = NotificationBook::Kind;
  const NotificationBook::Key channel{Kind::kChannel, 1};
  const auto now = std::chrono::system_clock::now();
  rcpt->WithNotificationBook([&](const NotificationInputs&, NotificationBook& book) {
    // Both the generic key and the channel key get a count of 2 and a pending timer.
    book.Record({}, now, 2);
    book.Record(channel, now, 2);
    book.SetTimer({}, generic);
    book.SetTimer(channel, perChannel);
  });
  auto book = [&](auto read) {
    return rcpt->WithNotificationBook(
        [&](const NotificationInputs&, NotificationBook& b) { return read(b); });
  };
  EXPECT_EQ(AckMessages(rcpt->ID, 1).cleared, 1u);
  EXPECT_EQ(book([](NotificationBook& b) { return b.LastCount({}); }), 2)
      << "queue not empty yet: no reset";
  // This acknowledgement empties the queue, which is what triggers the reset.
  EXPECT_EQ(AckMessages(rcpt->ID, 2).cleared, 1u);
  for (NotificationBook::Key k : {NotificationBook::Key{}, channel}) {
    EXPECT_EQ(book([&](NotificationBook& b) { return b.LastCount(k); }), 0);
    EXPECT_FALSE(book([&](NotificationBook& b) { return b.TimerPending(k); }));
    EXPECT_EQ(
        book([&](NotificationBook& b) { return b.Decide(k, now, std::chrono::minutes(5)).step; }),
        NotificationBook::Step::kSendNow)
        << "the next message notifies at once";
  }
  EXPECT_FALSE(generic->Stop()) << "already stopped by the reset";
  EXPECT_FALSE(perChannel->Stop());
}

TEST_F(QueueTest, UnknownClients) {
  StdoutCapture out;
  // Error lines still print at production level.
  utilz::LogLevel = utilz::kLogProduction;
  AckResult r = AckMessages(99, 5);
  EXPECT_EQ(r.error, "Somebody not found");
  EXPECT_EQ(r.cleared, 0u);
  // Even an unknown client gets no error back, so the log lines are the only trace.
  EXPECT_FALSE(RegisterMsgStream(99, std::make_shared<FakeStream>()));
  EXPECT_THAT(out.Lines(), ElementsAre("[E][AckMessages] Somebody 99 not found",
                                       "[E][RegisterMsgStream] Somebody not found"));
}

TEST_F(QueueTest, MessageRoutedDuringBacklogIsParkedSentAfterItAndKeptUntilAcked) {
  send(2);
  // Holding completions keeps the header in flight, so the run is still sending and new messages
  // are parked.
  auto s = open(FakeStream::Completion::kManual);
  EXPECT_TRUE(sending());
  send(1);  // parked with number 3
  EXPECT_THAT(queued(), ElementsAre(1u, 2u, 3u));
  // Each released completion issues the next write, so 10 is enough to drain the header, both
  // backlog messages and the parked one.
  EXPECT_EQ(s->Release(10), 4);  // header, 1, 2, then the parked 3
  EXPECT_THAT(s->Seqs(), ElementsAre(1u, 2u, 3u));
  EXPECT_FALSE(sending());
  // Numbered means kept until acknowledged: the transport taking it proves nothing.
  EXPECT_THAT(queued(), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(AckMessages(rcpt->ID, 3).cleared, 3u);
}

TEST_F(QueueTest, MessageParkedWhileTheParkedOnesAreSentIsSentToo) {
  auto s = open(FakeStream::Completion::kManual);
  // The header is still in flight, so this message is parked with number 1.
  send(1);                      // parked 1
  EXPECT_EQ(s->Release(1), 1);  // header; parked 1 goes out
  ASSERT_EQ(s->Held(), 1u);
  // Parked after the run took its batch: the next refill must pick it up before the run ends.
  send(1);  // parked 2 while 1 is in flight
  EXPECT_EQ(s->Release(10), 2);
  EXPECT_THAT(s->Seqs(), ElementsAre(1u, 2u));
  EXPECT_FALSE(sending());
  EXPECT_THAT(queued(), ElementsAre(1u, 2u));
  send(1);  // the client is live now: direct with number 0
  EXPECT_EQ(s->Release(1), 1);
  EXPECT_THAT(s->Seqs(), ElementsAre(1u, 2u, 0u));
}

TEST_F(QueueTest, FailuresKeepEveryUnacknowledgedMessageOnceInOrder) {
  struct Case {
    const char* name;
    int backlog;  // messages queued before the stream opens
    int failAt;   // write index that fails (0 = header)
    bool ackDuringSend;
    std::vector<uint64_t> want;
  };
  // Traced, the "backlog" case runs header ok, message 1 ok, message 2 fails; restoring the
  // backlog plus parked 4 and 5 gives 1 to 5. With the acknowledgement up to 2, only 3, 4 and 5
  // are kept.
  const Case cases[] = {
      // Header fails: the backlog stays, and so do the messages parked meanwhile.
      {"header", 2, 0, false, {1, 2, 3, 4}},
      {"header of an empty backlog", 0, 0, false, {1, 2}},
      // A backlog message fails: backlog plus parked.
      {"backlog", 3, 2, false, {1, 2, 3, 4, 5}},
      // Acknowledged during the send: not brought back.
      {"backlog with ack", 3, 2, true, {3, 4, 5}},
      // A parked message fails after an empty backlog: all parked ones are kept.
      {"parked after empty header", 0, 1, false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting per case restarts numbering at 1, which the expected lists rely on.
    TearDown();
    SetUp();
    send(c.backlog);
    auto s = open(FakeStream::Completion::kManual, c.failAt);
    send(2);  // parked
    // The acknowledgement arrives while the header completion is still held.
    if (c.ackDuringSend) AckMessages(rcpt->ID, 2);
    // Completions are released one at a time until a release completes nothing, which means the
    // run ended on the failing write.
    while (s->Release(1) == 1) {
    }
    EXPECT_FALSE(sending());
    EXPECT_FALSE(rcpt->delivery->Online()) << "a failed send ends the stream's delivery";
    EXPECT_EQ(queued(), c.want);
  }
}

TEST_F(QueueTest, StalledReceiverNeverBlocksSenders) {
  send(1);
  // The header completion is never released for the rest of the test.
  auto s = open(FakeStream::Completion::kManual);  // header never completes
  auto start = std::chrono::steady_clock::now();
  // A hundred sends and an acknowledgement must return promptly even though the receiver never
  // takes another write.
  send(100);
  AckMessages(rcpt->ID, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(s->Held(), 1u) << "only the header is in flight; nothing waits on a thread";
  EXPECT_TRUE(sending());
  // The acknowledgement cleared the single backlog message; the 100 parked ones stay queued.
  EXPECT_EQ(queued().size(), 100u);
  // A held completion keeps the session, and so the client, alive until the stream ends.
  s->Abort();
}

TEST_F(QueueTest, ConcurrentSendersGetDistinctConsecutiveNumbers) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  // Every thread shares the fixture's sender and channel.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { send(kEach); });
  for (auto& t : threads) t.join();
  std::vector<uint64_t> got = queued();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  // Consecutive numbers from 1 with no gaps show that numbering is serialized across threads.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1);
}

TEST_F(QueueTest, SendersAcksAndStreamOpeningsRunTogether) {
  // A bounded number of messages: every stream keeps what it was sent.
  constexpr int kEach = 3000;
  std::atomic<int> sendersLeft{3};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      send(kEach);
      --sendersLeft;
    });
  }
  threads.emplace_back([&] {
    // The acknowledged number moves up by 3 each pass, racing the senders until all have finished.
    for (uint64_t n = 1; sendersLeft > 0; n += 3) AckMessages(rcpt->ID, n);
  });
  std::vector<std::shared_ptr<FakeStream>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(open());
    // Odd iterations end the stream; even ones leave it open for the next open() to replace.
    if (i % 2) close();
    // The pause lets sends and acknowledgements interleave with the runs of each stream.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : threads) t.join();
  close();
  auto last = open();
  // Every stream wrote a header first and every queued number at most once.
  for (const auto& s : streams) {
    auto writes = s->Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(writes[0].header);
  }
  std::vector<uint64_t> q = queued();
  // A sorted list with no equal neighbours holds each number at most once, in ascending order.
  EXPECT_TRUE(std::is_sorted(q.begin(), q.end()));
  EXPECT_EQ(std::adjacent_find(q.begin(), q.end()), q.end());
}

}  // namespace
}  // namespace bloc
