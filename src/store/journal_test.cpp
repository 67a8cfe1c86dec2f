// The journal over a delivery, with a store that commits or fails on the test's word:
// no stream is ever sent a number the store does not hold, a failed batch's copies
// vanish unseen, and the store ends up holding exactly the queue.
#include "bloc/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "bloc/glob_cfg.h"
#include "store/sqlite_store.h"
#include "tests/support/fake_stream.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using testsupport::FakeStream;
using Stream = std::shared_ptr<FakeStream>;

constexpr uint32_t kClient = 7;

MessagePtr msg(uint32_t id) {
  auto m = std::make_shared<Message>();
  m->Data = std::make_shared<const std::string>("payload");
  m->SenderCounter = id;
  return m;
}

// Holds queue entries of one client as a store would, and fails on demand.
class FakeStore : public Store {
 public:
  utilz::Result<StoreContents> Load() override { return StoreContents{}; }
  utilz::Error Commit(const StoreBatch& b) override {
    std::lock_guard lock(mu);
    ++batches;
    if (failNext) {
      failNext = false;
      return utilz::Error::New("disk full");
    }
    for (const auto& m : b.messages) {
      for (const auto& [client, seq] : m.recipients) rows[seq] = m.msg->SenderCounter;
    }
    for (const auto& [client, upTo] : b.acks) rows.erase(rows.begin(), rows.upper_bound(upTo));
    clients += b.putClients.size();
    return {};
  }
  std::mutex mu;
  bool failNext = false;
  int batches = 0;
  size_t clients = 0;
  std::map<uint64_t, uint32_t> rows;  // number -> message
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    utilz::LogLevel = utilz::kLogNone;
    auto s = std::make_unique<FakeStore>();
    store = s.get();
    SetJournal(std::make_unique<Journal>(std::move(s)));
    j = CurrentJournal();
  }
  void TearDown() override {
    StopJournal();
    ResetForTest();
  }

  // Routes message `id` to the client as the relay does.
  uint64_t route(uint32_t id) {
    ResetCallTickets();
    uint64_t seq = 0;
    MessagePtr m = msg(id);
    const uint64_t record = j->NewMessageID();
    d->Accept(m, &seq, record);
    if (seq != 0) j->QueueMessage(m, record, {{d, seq}});
    return seq;
  }

  FakeStore* store = nullptr;
  Journal* j = nullptr;
  std::shared_ptr<Delivery> d = std::make_shared<Delivery>(kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits});
};

TEST_F(JournalTest, NothingUncommittedReachesAStream) {
  route(1);
  route(2);
  auto s = std::make_shared<FakeStream>();
  d->Attach(s);
  EXPECT_TRUE(s->Writes().empty()) << "the header would announce uncommitted numbers";
  bool emptied;
  EXPECT_EQ(d->AckMessagesUpTo(2, &emptied), 0u) << "an ack never covers a pending number";

  ASSERT_TRUE(j->CommitNow());
  EXPECT_THAT(s->Seqs(), ElementsAre(1u, 2u));
  // The backlog is through: the next message goes out live, unnumbered and unstored.
  EXPECT_EQ(route(3), 0u);
  EXPECT_EQ(s->Writes().size(), 4u);
  EXPECT_EQ(store->rows.size(), 2u);
}

TEST_F(JournalTest, AFailedBatchWithdrawsItsCopiesAndTellsTheWaiters) {
  route(1);
  ASSERT_TRUE(j->CommitNow());
  auto s = std::make_shared<FakeStream>(FakeStream::Completion::kManual);
  d->Attach(s);
  s->Release(1);  // the header; message 1 is now in flight
  // Still in the backlog run: 2 and 3 are parked, pending.
  route(2);
  TicketRange t2 = CallTickets();
  route(3);
  store->failNext = true;
  utilz::Error got;
  bool called = false;
  j->WhenDurable(t2, [&](utilz::Error e) {
    called = true;
    got = e;
  });
  EXPECT_FALSE(called);
  ASSERT_FALSE(j->CommitNow());
  ASSERT_TRUE(called);
  EXPECT_TRUE(got);
  EXPECT_EQ(d->QueuedCount(), 1u) << "failed copies left the queue";
  EXPECT_TRUE(d->Pending().empty());
  while (s->Release(1) == 1) {
  }
  EXPECT_THAT(s->Seqs(), ElementsAre(1u));

  // Offline, the next message is numbered past the failed ones, which nobody saw.
  d->Detach(s.get());
  EXPECT_EQ(route(4), 4u);
  ASSERT_TRUE(j->CommitNow());
  auto next = std::make_shared<FakeStream>();
  d->Attach(next);
  EXPECT_THAT(next->Seqs(), ElementsAre(1u, 4u));
  EXPECT_EQ(store->rows.size(), 2u);
}

// Random routing, streams, acknowledgements, and commits that succeed or fail, against a
// ledger: every number a stream was sent is in the store when sent; a message whose
// batch committed reaches the client unless a wild ack cleared it; one whose batch
// failed never does; the store holds exactly the queue at the end.
TEST_F(JournalTest, RandomizedModelKeepsStoreAndStreamsInStep) {
  constexpr int kSeeds = 400, kSteps = 200;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StopJournal();
    auto fresh = std::make_unique<FakeStore>();
    store = fresh.get();
    SetJournal(std::make_unique<Journal>(std::move(fresh)));
    j = CurrentJournal();
    // Odd seeds in acknowledged mode: every copy is numbered and stored, online or not.
    const bool acked = seed % 2 == 1;
    d = std::make_shared<Delivery>(
        kClient, Delivery::Env{.limits = ConfiguredDeliveryLimits,
                               .mode = acked ? DeliveryMode::kAcked : DeliveryMode::kLive});
    std::mt19937 rng(seed);
    std::vector<Stream> streams;
    std::map<uint32_t, uint64_t> numberOf;  // message -> number it was queued under
    std::set<uint32_t> refused;
    uint32_t routed = 0;
    std::set<uint64_t> committedSeen;  // numbers in the store whenever a write happened

    auto checkWrites = [&] {
      std::lock_guard lock(store->mu);
      for (const Stream& s : streams) {
        for (const auto& w : s->Writes()) {
          if (w.header || w.env.Seq == 0 || committedSeen.count(w.env.Seq)) continue;
          ASSERT_TRUE(store->rows.count(w.env.Seq) || committedSeen.count(w.env.Seq))
              << "number " << w.env.Seq << " written before it was stored";
          committedSeen.insert(w.env.Seq);
        }
      }
    };
    for (int step = 0; step < kSteps; ++step) {
      Stream pick = streams.empty() ? nullptr : streams[rng() % streams.size()];
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          uint32_t id = ++routed;
          if (uint64_t seq = route(id)) {
            numberOf[id] = seq;
          } else {
            ASSERT_FALSE(acked) << "message " << id << " went out unnumbered";
          }
          break;
        }
        case 3: {
          auto s = std::make_shared<FakeStream>(FakeStream::Completion::kManual);
          streams.push_back(s);
          d->Attach(s);
          break;
        }
        case 4:
        case 5:
          if (pick) pick->Release(1 + rng() % 3, rng() % 6 == 0);
          break;
        case 6:
          if (pick) {
            pick->Abort();
            d->Detach(pick.get());
          }
          break;
        case 7: {  // the client acknowledges the highest number it received
          uint64_t top = 0;
          for (const Stream& s : streams) {
            for (uint64_t n : s->Seqs()) top = std::max(top, n);
          }
          bool emptied;
          uint64_t acked = 0;
          d->AckMessagesUpTo(top, &emptied, &acked);
          if (acked) j->Acked(kClient, acked);
          break;
        }
        case 8:
        case 9: {
          std::set<uint64_t> before;
          for (const Envelope& e : d->Queued()) before.insert(e.Seq);
          std::vector<uint64_t> pending = d->Pending();
          store->failNext = rng() % 4 == 0;
          if (!j->CommitNow()) {
            for (uint64_t n : pending) {
              for (const auto& [id, num] : numberOf) {
                if (num == n) refused.insert(id);
              }
            }
          }
          break;
        }
      }
      checkWrites();
      if (HasFatalFailure()) return;
    }
    // Drain: commit everything, complete every send, read the rest on a last stream.
    store->failNext = false;
    ASSERT_TRUE(j->CommitNow());
    for (const Stream& s : streams) {
      while (s->Release(1) == 1) {
      }
    }
    auto last = std::make_shared<FakeStream>();
    streams.push_back(last);
    d->Attach(last);
    ASSERT_TRUE(j->CommitNow());  // live messages requeued by the ends above
    checkWrites();

    std::set<uint32_t> received;
    for (const Stream& s : streams) {
      for (const auto& w : s->Writes()) {
        if (!w.header && w.accepted) received.insert(w.env.msg->SenderCounter);
      }
    }
    for (uint32_t id = 1; id <= routed; ++id) {
      if (refused.count(id)) {
        // A message whose only copy failed to commit is never seen under a number.
        for (const Stream& s : streams) {
          for (const auto& w : s->Writes()) {
            if (!w.header && w.env.msg->SenderCounter == id) {
              EXPECT_EQ(w.env.Seq, 0u) << "refused message " << id << " sent numbered";
            }
          }
        }
        continue;
      }
      if (numberOf.count(id)) {
        EXPECT_TRUE(received.count(id)) << "message " << id << " lost";
      }
    }
    std::lock_guard lock(store->mu);
    std::vector<uint64_t> queued, stored;
    for (const Envelope& e : d->Queued()) queued.push_back(e.Seq);
    for (const auto& [n, id] : store->rows) stored.push_back(n);
    EXPECT_EQ(queued, stored) << "the store holds exactly the queue";
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace bloc
