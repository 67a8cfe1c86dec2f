#include "bloc/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "bloc/glob_cfg.h"
#include "tests/support/fake_stream.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FakeStream;
using Stream = std::shared_ptr<FakeStream>;

constexpr uint32_t kClient = 7;

// A routed message carries its identity in SenderCounter.
MessagePtr msg(uint32_t id, size_t payload = 8) {
  auto m = std::make_shared<Message>();
  m->FromRlyUserId = 1;
  m->ToRlyChanId = 1;
  m->Data = std::make_shared<const std::string>(payload, 'x');
  m->SenderCounter = id;
  return m;
}

std::vector<uint64_t> seqs(const std::vector<Envelope>& list) {
  std::vector<uint64_t> out;
  for (const Envelope& m : list) out.push_back(m.Seq);
  return out;
}

// What one stream was sent, as (id, seq) pairs; accepted ones only when `accepted`.
std::vector<std::pair<uint32_t, uint64_t>> sent(const Stream& s, bool acceptedOnly = true) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const auto& w : s->Writes()) {
    if (!w.header && (w.accepted || !acceptedOnly))
      out.emplace_back(w.env.msg->SenderCounter, w.env.Seq);
  }
  return out;
}

// How the model's messages reach the client: routed here in either mode, or numbered
// by a shared store elsewhere and handed over in ranges that may overlap.
enum class Source { kLive, kAcked, kNumberedElsewhere };

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    utilz::LogLevel = utilz::kLogNone;
  }
  void TearDown() override { ResetForTest(); }

  Stream attach(FakeStream::Completion mode = FakeStream::Completion::kManual) {
    auto s = std::make_shared<FakeStream>(mode);
    d->Attach(s);
    return s;
  }
  // The randomized ledger with its operations racing on threads.
  void runConcurrentLedger(Source source);

  std::shared_ptr<Delivery> d =
      std::make_shared<Delivery>(kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits});
};

// The reconnect faults: a newer stream supersedes the older at once, and what the older
// had not seen accepted reaches the newer one, in order, before anything routed later.
TEST_F(DeliveryTest, NewerStreamSupersedesAndInheritsWhatTheOlderHadNotWritten) {
  const uint64_t requeuedBefore = utilz::metrics::Get().requeuedLive.Value();
  Stream s1 = attach();
  s1->Release(1);  // header; s1 is live now
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(d->Accept(msg(id)), Accepted::kLive);
  s1->Release(1);  // live 1 accepted; 2 in flight; 3 waiting

  Stream s2 = attach();
  EXPECT_EQ(s1->Closed(), StreamClose::kSuperseded);
  EXPECT_EQ(d->Accept(msg(4)), Accepted::kParked);
  // 2 (in flight on s1, outcome unknown) and 3 were numbered ahead of s2's backlog.
  EXPECT_THAT(seqs(d->Queued()), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(s2->Header()->at(0).second, "2");
  EXPECT_EQ(utilz::metrics::Get().requeuedLive.Value() - requeuedBefore, 2u);

  // The old stream's late completion changes nothing for s2.
  s1->Release(1, /*fail=*/true);
  while (s2->Release(1) == 1) {
  }
  EXPECT_THAT(sent(s2), ElementsAre(std::pair<uint32_t, uint64_t>(2, 1), std::pair(3u, 2ull),
                                    std::pair(4u, 3ull)));
  EXPECT_THAT(seqs(d->Queued()), ElementsAre(1u, 2u, 3u));
  d->Detach(s1.get());  // the old call ending late: the client stays online
  EXPECT_TRUE(d->Online());
  EXPECT_EQ(d->BudgetUsed(), 0u);
}

TEST_F(DeliveryTest, OlderRunFailingOrFinishingNeverTouchesTheNewerSession) {
  for (bool oldFails : {true, false}) {
    SCOPED_TRACE(oldFails);
    d = std::make_shared<Delivery>(kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits});
    d->Accept(msg(1));
    Stream s1 = attach();  // header in flight, never completes before s2
    Stream s2 = attach();
    d->Accept(msg(2));  // parked for s2
    s1->Release(1, oldFails);
    EXPECT_TRUE(d->SendingCached()) << "s2's run is still going";
    EXPECT_EQ(sent(s1, false).size(), 0u) << "nothing of s2 went to s1";
    while (s2->Release(1) == 1) {
    }
    EXPECT_THAT(sent(s2), ElementsAre(std::pair(1u, 1ull), std::pair(2u, 2ull)));
    EXPECT_EQ(d->Accept(msg(3)), Accepted::kLive);
    s2->Release(1);
    EXPECT_THAT(sent(s2).back(), std::pair(3u, 0ull));
  }
}

// A live write the transport reports as failed, and live messages still waiting when
// the stream ends, go back to the queue in the order they were routed.
TEST_F(DeliveryTest, LiveMessagesTheTransportNeverTookAreQueued) {
  const uint64_t requeuedBefore = utilz::metrics::Get().requeuedLive.Value();
  Stream s = attach();
  s->Release(1);
  for (uint32_t id = 1; id <= 3; ++id) d->Accept(msg(id));
  s->Release(1);  // 1 accepted
  std::vector<Envelope> back = d->Detach(s.get());
  EXPECT_FALSE(d->Online());
  EXPECT_THAT(seqs(back), ElementsAre(1u, 2u));
  s->Release(1, /*fail=*/true);  // 2's failure arrives after the end: nothing more
  std::vector<Envelope> q = d->Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].msg->SenderCounter, 2u);
  EXPECT_EQ(q[1].msg->SenderCounter, 3u);

  // The failure reported while the stream is still current ends it the same way.
  Stream t = attach(FakeStream::Completion::kInline);
  t->FailWrite(3);    // header, 2 backlog messages, then the live one fails
  d->Accept(msg(4));  // handed to the stream live; its write fails at once
  EXPECT_THAT(seqs(d->Queued()), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(d->Queued().back().msg->SenderCounter, 4u);
  EXPECT_EQ(d->BudgetUsed(), 0u);
  EXPECT_EQ(utilz::metrics::Get().requeuedLive.Value() - requeuedBefore, 3u);
}

// "ack 1000" before message 9 was numbered does not cover it, whatever happens to the
// run that carries it.
TEST_F(DeliveryTest, AcknowledgementAboveEveryNumberCoversOnlyWhatWasThere) {
  for (uint32_t id = 1; id <= 8; ++id) d->Accept(msg(id));
  Stream s = attach();
  bool emptied = false;
  EXPECT_EQ(d->AckMessagesUpTo(1000, &emptied), 8u);
  EXPECT_TRUE(emptied);
  // The acknowledgement counted only up to the numbers handed out, so the next
  // message is not born acknowledged: the client's own acknowledgement of it works.
  EXPECT_EQ(d->LastAckedSeq(), 8u);
  d->Accept(msg(9));  // parked, numbered 9
  s->Release(1, /*fail=*/true);
  EXPECT_THAT(seqs(d->Queued()), ElementsAre(9u));
  EXPECT_EQ(d->AckMessagesUpTo(8, &emptied), 0u);
  EXPECT_EQ(d->AckMessagesUpTo(9, &emptied), 1u);
}

TEST_F(DeliveryTest, OverBudgetCutsTheStreamAndKeepsEveryMessage) {
  Config.ClientBufferBytes = 10 * (Delivery::kRecordOverhead + 1000);
  Stream s = attach();
  s->Release(1);
  uint32_t id = 0;
  while (d->Online()) d->Accept(msg(++id, 1000));
  EXPECT_EQ(id, 11u) << "cut at the first message past the budget";
  EXPECT_EQ(s->Closed(), StreamClose::kOverBudget);
  EXPECT_EQ(d->QueuedCount(), 11u) << "in flight or waiting, every message is queued";
  EXPECT_GT(d->BudgetUsed(), 0u) << "the write in flight still counts";
  s->Release(1);
  EXPECT_EQ(d->BudgetUsed(), 0u);

  // Parked messages count too: a stalled backlog run cannot collect without bound.
  Stream t = attach();
  for (int i = 0; i < 11; ++i) d->Accept(msg(++id, 1000));
  EXPECT_EQ(t->Closed(), StreamClose::kOverBudget);
  EXPECT_EQ(d->QueuedCount(), 22u);
  t->Abort();
  EXPECT_EQ(d->BudgetUsed(), 0u);
}

// Acknowledged mode: a copy written to an open stream, taken by its transport, is still
// the relay's until acknowledged. A client that reads and never acknowledges ends at its
// queue bound with a refusal, its streams still open.
TEST_F(DeliveryTest, AcknowledgedCopiesOutliveTheirStreamUntilCoveredAndAreBounded) {
  auto& f = utilz::metrics::Get();
  f.redelivered.Reset();
  f.ackSeconds.Reset();
  Config.MaxQueueMessages = 5;
  d = std::make_shared<Delivery>(
      kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits, .mode = DeliveryMode::kAcked});
  Stream s1 = attach(FakeStream::Completion::kInline);
  uint64_t seq = 0;
  EXPECT_EQ(d->Accept(msg(1), &seq), Accepted::kLive);
  EXPECT_EQ(seq, 1u);
  d->Accept(msg(2));
  EXPECT_THAT(sent(s1), ElementsAre(std::pair{1u, uint64_t{1}}, std::pair{2u, uint64_t{2}}));
  EXPECT_EQ(d->WrittenUnacked(), 2u);

  // The stream vanishes with both copies taken by its transport: the next one has them.
  d->Detach(s1.get());
  Stream s2 = attach(FakeStream::Completion::kInline);
  EXPECT_EQ(s2->Writes()[0].metadata[0].second, "2");
  EXPECT_THAT(sent(s2), ElementsAre(std::pair{1u, uint64_t{1}}, std::pair{2u, uint64_t{2}}));
  EXPECT_EQ(f.redelivered.Value(), 2u);

  bool emptied = false;
  EXPECT_EQ(d->AckMessagesUpTo(1, &emptied), 1u);
  EXPECT_EQ(f.ackSeconds.Count(), 1u) << "one copy's first write covered";
  for (uint32_t id = 3; id <= 6; ++id) EXPECT_EQ(d->Accept(msg(id)), Accepted::kLive);
  EXPECT_EQ(d->Accept(msg(7)), Accepted::kRefused) << "five unacknowledged copies";
  EXPECT_TRUE(d->Online());
  EXPECT_EQ(d->AckMessagesUpTo(6, &emptied), 5u);
  EXPECT_TRUE(emptied);
  EXPECT_EQ(f.ackSeconds.Count(), 6u);
  EXPECT_EQ(d->Accept(msg(8), &seq), Accepted::kLive);
  EXPECT_EQ(seq, 7u) << "a refused copy takes no number";

  // A copy still waiting for its write when the client goes offline is handed on as an
  // offline client's queued copy (it may notify him); the one in flight is not.
  std::vector<uint64_t> reported;
  d = std::make_shared<Delivery>(
      kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits,
                             .requeuedOffline =
                                 [&](uint32_t, const std::vector<Envelope>& list) {
                                   for (const Envelope& e : list) reported.push_back(e.Seq);
                                 },
                             .mode = DeliveryMode::kAcked});
  Stream m = attach();
  m->Release(1);  // the header
  d->Accept(msg(20));
  d->Accept(msg(21));
  d->Detach(m.get());
  EXPECT_THAT(reported, ElementsAre(2u));
  EXPECT_EQ(d->QueuedCount(), 2u);
  m->Abort();  // the write in flight completes, as a transport's always does
}

// The randomized model test: the client's streams open, stall, fail and end in any
// order while messages are routed and the client acknowledges; the ledger must hold.
class Ledger {
 public:
  explicit Ledger(std::shared_ptr<Delivery> d, Source source = Source::kLive)
      : d_(std::move(d)), source_(source) {}

  void route(std::mt19937* rng = nullptr) {
    uint32_t id = ++routed_;
    if (source_ != Source::kNumberedElsewhere) {
      d_->Accept(msg(id, 16 + id % 64));
      return;
    }
    // The store numbers each copy; the client's relay reads what is above what it
    // knows, sometimes a range it was handed already.
    elsewhere_.push_back({msg(id, 16 + id % 64), elsewhere_.size() + 1, 0});
    size_t from = delivered_;
    if (rng && from > 0 && (*rng)() % 4 == 0) from -= 1 + (*rng)() % from;
    d_->Arrive({elsewhere_.begin() + static_cast<std::ptrdiff_t>(from), elsewhere_.end()});
    delivered_ = elsewhere_.size();
  }
  Stream open() {
    auto s = std::make_shared<FakeStream>(FakeStream::Completion::kManual);
    streams_.push_back(s);
    d_->Attach(s);
    return s;
  }
  // The client acknowledges the highest number it has received. Every message this
  // clears must have been received.
  void honestAck() {
    uint64_t top = 0;
    std::set<uint64_t> received;
    for (const Stream& s : streams_) {
      for (auto [id, seq] : sent(s)) {
        if (seq) received.insert(seq);
        top = std::max(top, seq);
      }
    }
    std::vector<Envelope> before = d_->Queued();
    bool emptied;
    uint32_t cleared = d_->AckMessagesUpTo(top, &emptied);
    ASSERT_LE(cleared, before.size());
    for (uint32_t i = 0; i < cleared; ++i) {
      ASSERT_TRUE(received.count(before[i].Seq))
          << "acknowledging " << top << " cleared " << before[i].Seq << " unseen";
    }
  }
  // A client acknowledging beyond every number issued: what it clears is its loss.
  void wildAck(uint64_t n) {
    std::vector<Envelope> before = d_->Queued();
    bool emptied;
    uint32_t cleared = d_->AckMessagesUpTo(n, &emptied);
    for (uint32_t i = 0; i < cleared; ++i) forgiven_.insert(before[i].msg->SenderCounter);
  }

  // Completes every held send, then opens a final stream that drains the queue.
  void drain(std::mt19937& rng) {
    for (bool again = true; again;) {
      again = false;
      for (const Stream& s : streams_) {
        if (s->Release(1, rng() % 4 == 0) == 1) again = true;
      }
    }
    Config.ClientBufferBytes = kDefaultClientBufferBytes;
    Stream last = open();
    while (last->Release(1) == 1) {
    }
    EXPECT_EQ(d_->BudgetUsed(), 0u) << "every counted byte was released";
  }

  void check() {
    std::map<uint32_t, int> live;
    std::map<uint32_t, std::set<uint64_t>> numbers;
    std::map<uint64_t, std::set<uint32_t>> owners;
    std::set<uint32_t> received;
    for (size_t k = 0; k < streams_.size(); ++k) {
      SCOPED_TRACE("stream " + std::to_string(k));
      auto writes = streams_[k]->Writes();
      ASSERT_FALSE(writes.empty());
      ASSERT_TRUE(writes[0].header) << "the header comes first";
      uint64_t lastSeq = 0;
      bool liveSeen = false;
      for (size_t i = 1; i < writes.size(); ++i) {
        ASSERT_FALSE(writes[i].header);
        const Envelope& e = writes[i].env;
        const uint32_t id = e.msg->SenderCounter;
        if (e.Seq == 0) {
          EXPECT_EQ(source_, Source::kLive) << "an unnumbered copy in acknowledged mode";
          liveSeen = true;
          if (writes[i].accepted) ++live[id];
          continue;
        }
        ASSERT_FALSE(liveSeen) << "numbered message " << e.Seq << " after a live one";
        ASSERT_GT(e.Seq, lastSeq) << "numbers out of order on one stream";
        lastSeq = e.Seq;
        numbers[id].insert(e.Seq);
        owners[e.Seq].insert(id);
        if (writes[i].accepted) received.insert(id);
      }
      // The backlog the header announced is what follows it.
      const auto& h = writes[0].metadata;
      if (h[0].second != "0" && writes.size() > 1) {
        EXPECT_EQ(std::to_string(writes[1].env.Seq), h[2].second);
      }
    }
    for (const auto& [seq, ids] : owners)
      EXPECT_EQ(ids.size(), 1u) << "number " << seq << " reused";
    for (uint32_t id = 1; id <= routed_; ++id) {
      SCOPED_TRACE("message " + std::to_string(id));
      EXPECT_LE(live[id], 1) << "accepted live by more than one stream";
      EXPECT_LE(numbers[id].size(), 1u) << "numbered twice";
      // A live copy the transport took is best effort; in acknowledged mode nothing is
      // excused but what the client acknowledged beyond what it had.
      if (live[id] == 0 && !forgiven_.count(id)) {
        EXPECT_TRUE(received.count(id)) << "lost";
      }
    }
  }

  uint32_t routed() const { return routed_; }
  const std::vector<Stream>& streams() const { return streams_; }

 private:
  std::shared_ptr<Delivery> d_;
  const Source source_;
  std::vector<Stream> streams_;
  uint32_t routed_ = 0;
  std::set<uint32_t> forgiven_;
  std::vector<Envelope> elsewhere_;  // what the store elsewhere numbered
  size_t delivered_ = 0;
};

TEST_F(DeliveryTest, RandomizedModelKeepsTheLedger) {
  constexpr int kSeeds = 2000, kSteps = 250;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Some seeds run with a budget of a few messages, so cuts happen often.
    Config.ClientBufferBytes =
        (seed / 3) % 3 == 0 ? 6 * (Delivery::kRecordOverhead + 80) : kDefaultClientBufferBytes;
    const Source source = static_cast<Source>(seed % 3);
    SCOPED_TRACE("source " + std::to_string(seed % 3));
    d = std::make_shared<Delivery>(
        kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits,
                               .mode = source == Source::kLive ? DeliveryMode::kLive
                                                               : DeliveryMode::kAcked});
    Ledger ledger(d, source);
    for (int step = 0; step < kSteps; ++step) {
      const auto& streams = ledger.streams();
      Stream pick = streams.empty() ? nullptr : streams[rng() % streams.size()];
      switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
          ledger.route(&rng);
          break;
        case 3:
          ledger.open();
          break;
        case 4:
        case 5:
        case 6:
          if (pick) pick->Release(1 + rng() % 3);
          break;
        case 7:
          if (pick) pick->Release(1, /*fail=*/true);
          break;
        case 8:  // the transport ends the stream, its held send failing now or later
          if (pick) {
            if (rng() % 2) pick->Abort();
            d->Detach(pick.get());
          }
          break;
        case 9:
        case 10:
          ledger.honestAck();
          break;
        case 11:
          if (rng() % 4 == 0) ledger.wildAck(ledger.routed() + 1 + rng() % 50);
          break;
      }
      if (HasFatalFailure()) return;
      if (d->BudgetUsed() > static_cast<size_t>(Config.ClientBufferBytes)) {
        ASSERT_FALSE(d->Online()) << "over budget and still online";
      }
    }
    ledger.drain(rng);
    ledger.check();
    if (HasFailure()) return;
  }
}

// The same ledger with the operations racing on threads (run it under ThreadSanitizer).
TEST_F(DeliveryTest, ConcurrentStreamsSendersAndAcksKeepTheLedger) {
  for (DeliveryMode mode : {DeliveryMode::kLive, DeliveryMode::kAcked}) {
    SCOPED_TRACE(mode == DeliveryMode::kLive ? "live" : "acknowledged");
    d = std::make_shared<Delivery>(
        kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits, .mode = mode});
    runConcurrentLedger(mode == DeliveryMode::kLive ? Source::kLive : Source::kAcked);
    if (HasFailure()) return;
  }
}

void DeliveryTest::runConcurrentLedger(Source source) {
  Config.ClientBufferBytes = 40 * (Delivery::kRecordOverhead + 80);
  Ledger ledger(d, source);
  std::mutex ledgerMu;  // the ledger's own bookkeeping is not thread-safe
  std::atomic<bool> stop{false};
  auto streams = [&] {
    std::lock_guard lock(ledgerMu);
    return ledger.streams();
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3000; ++i) {
      std::lock_guard lock(ledgerMu);
      ledger.route();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      {
        std::lock_guard lock(ledgerMu);
        ledger.open();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        auto all = streams();
        if (all.empty()) continue;
        Stream s = all[rng() % all.size()];
        if (rng() % 50 == 0) {
          s->Abort();
          d->Detach(s.get());
        } else {
          s->Release(1 + rng() % 4, rng() % 40 == 0);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      {
        std::lock_guard lock(ledgerMu);
        ledger.honestAck();
      }
      // Each acknowledgement reads every write so far: leave the others room.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  std::mt19937 rng(99);
  ledger.drain(rng);
  ledger.check();
}

}  // namespace
}  // namespace bloc
