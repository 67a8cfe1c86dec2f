/*
 * Tests the address parser and the key-slot hashing, then runs ClientQueues against two real Redis
 * servers started for each test. The fixture starts the servers in a scratch directory, builds one
 * four-connection pool per server and hands the pools to a ClientQueues, keeping them as well so a
 * test can send raw commands to one server. The queue tests check numbering, acknowledgement and
 * the bounds against an in-memory model, numbering from six threads at once, presence claims and
 * their expiry, and the spread of clients over both servers with recovery after both are killed.
 */
#include "cluster/client_queues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/support/redis_server.h"

namespace cluster {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(ClusterAddresses, ParsesTheListAndRefusesWhatIsNotOne) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // host:port each; empty: refused
  };
  // The refused texts cover a missing scheme, a missing, zero, out-of-range or non-numeric port, a
  // duplicate address and a trailing comma; an IPv6 host shows no brackets in Text().
  const Case cases[] = {
      {"redis://127.0.0.1:6379", {"127.0.0.1:6379"}},
      {"redis://a:1,redis://b:2/", {"a:1", "b:2"}},
      {"redis://[::1]:7000", {"::1:7000"}},
      {"", {}},
      {"127.0.0.1:6379", {}},
      {"redis://host", {}},
      {"redis://host:0", {}},
      {"redis://host:70000", {}},
      {"redis://host:12x", {}},
      {"redis://a:1,redis://a:1", {}},
      {"redis://a:1,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAddresses(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> texts;
    for (const Address& a : got.value()) texts.push_back(a.Text());
    EXPECT_EQ(texts, c.want);
  }
}

TEST(ClusterKeySlot, MatchesRedisClusterAndItsHashTags) {
  EXPECT_EQ(KeySlot("123456789"), 0x31C3);  // the CRC16/XMODEM check value
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("{c:42}:q"), KeySlot("{c:42}:n"));
  EXPECT_EQ(KeySlot("{c:42}:q"), KeySlot("c:42"));
  EXPECT_EQ(KeySlot("foo{}{bar}"), KeySlot("foo{}{bar}"));
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));  // an empty tag hashes the whole key
  // The tag runs from the first { to the next }, so here it is "{bar" and the key hashes as that
  // string does.
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));
  EXPECT_EQ(ShardOfSlot(0, 3), 0u);
  EXPECT_EQ(ShardOfSlot(16383, 3), 2u);
}

class ClientQueuesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no queue test runs without both servers.
  void SetUp() override {
    for (size_t i = 0; i < 2; ++i) {
      servers_.push_back(std::make_unique<testsupport::RedisServer>(
          dir_ / ("redis" + std::to_string(i))));
      ASSERT_TRUE(servers_.back()->Start()) << "redis-server did not start";
    }
    connect();
  }
  void connect() {
    std::vector<std::shared_ptr<Pool>> pools;
    for (auto& s : servers_) pools.push_back(std::make_shared<Pool>(s->Address(), 4));
    // pools_ takes its own copy of the shared pointers before the vector is moved into
    // ClientQueues, so a test can send raw commands (such as XLEN) through the same pools.
    pools_ = pools;
    q_ = std::make_unique<ClientQueues>(std::move(pools));
  }

  static bloc::MessagePtr msg(uint32_t counter, size_t bytes = 16) {
    auto m = std::make_shared<bloc::Message>();
    m->FromRlyUserId = 7;
    m->ToRlyChanId = 3;
    m->Options = 1;
    m->SenderUuid = "sender-uuid";
    m->SenderCounter = counter;
    // The payload ends in a NUL byte and "end", so the read-back check on the last four bytes
    // fails if a copy is cut at the NUL.
    m->Data = std::make_shared<const std::string>(std::string(bytes, 'x') + '\0' + "end");
    return m;
  }
  std::vector<EnqueueResult> enqueue(std::vector<EnqueueRequest> copies,
                                     bloc::DeliveryLimits limits = {0, 1000, 1 << 20}) {
    auto r = q_->Enqueue(copies, limits);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // On an error the failure is recorded and an empty vector returned, so a caller's size
    // assertion stops the test there.
    return r.ok() ? r.value() : std::vector<EnqueueResult>{};
  }
  static std::vector<uint64_t> seqs(const std::vector<QueuedCopy>& copies) {
    std::vector<uint64_t> out;
    for (const QueuedCopy& c : copies) out.push_back(c.seq);
    return out;
  }

  testsupport::ScratchDir dir_{"orv-cluster"};
  std::vector<std::unique_ptr<testsupport::RedisServer>> servers_;
  std::vector<std::shared_ptr<Pool>> pools_;
  std::unique_ptr<ClientQueues> q_;
};

// A randomized run against a plain model: numbers dense and ascending per client, a
// copy read back as it was sent, acknowledgements that clear exactly the numbers up to
// the lower of what was asked and what was handed out, and the bounds.
TEST_F(ClientQueuesTest, RandomizedRunKeepsTheModelsLedger) {
  // last is the highest number handed out, acked the highest acknowledged, bytes the CopyBytes
  // total of what is queued; queue maps each queued number to its sender counter and its bytes.
  struct Model {
    uint64_t last = 0, acked = 0, bytes = 0;
    std::map<uint64_t, std::pair<uint32_t, uint64_t>> queue;  // number -> counter, bytes
  };
  std::map<uint32_t, Model> model;
  const bloc::DeliveryLimits limits{0, 12, 12 * 300};
  // A fixed seed makes every run take the same steps, so a failure can be replayed.
  std::mt19937 rng(20261216);
  uint32_t counter = 0;
  for (int step = 0; step < 400; ++step) {
    const uint32_t client = 1 + rng() % 5;
    Model& m = model[client];
    // Cases 0 and 1 both send a batch, so about half the steps enqueue.
    switch (rng() % 4) {
      case 0:
      case 1: {  // a batch of copies, several clients at once
        std::vector<EnqueueRequest> batch;
        std::vector<uint32_t> who;
        for (int i = 0, n = 1 + rng() % 4; i < n; ++i) {
          who.push_back(1 + rng() % 5);
          batch.push_back({who.back(), msg(++counter, rng() % 200), false});
        }
        auto got = enqueue(batch, limits);
        ASSERT_EQ(got.size(), batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
          // A batch may name the same client twice; the model is updated in request order, which
          // checks that results come back in request order. Inserting into the map leaves the
          // reference m valid.
          Model& r = model[who[i]];
          const uint64_t cost = CopyBytes(*batch[i].msg);
          // A copy is refused when the queue already holds queueMessages copies or its cost would
          // take bytes over queueBytes; a refused copy takes no number, so the next one is still
          // last + 1.
          if (r.queue.size() >= limits.queueMessages || r.bytes + cost > limits.queueBytes) {
            EXPECT_EQ(got[i].what, EnqueueResult::What::kRefused);
            continue;
          }
          ASSERT_EQ(got[i].what, EnqueueResult::What::kNumbered);
          EXPECT_EQ(got[i].seq, ++r.last);
          r.queue[got[i].seq] = {batch[i].msg->SenderCounter, cost};
          r.bytes += cost;
        }
        break;
      }
      case 2: {  // an acknowledgement, at times above every number
        // One time in three the acknowledgement lies above every number handed out. With last 4
        // and acked 2: upTo 7 is lowered to 4, clears 3 and 4, and acked becomes 4; upTo 2 is not
        // above acked and clears nothing.
        const uint64_t upTo = rng() % 3 == 0 ? m.last + 1 + rng() % 5 : rng() % (m.last + 2);
        auto got = q_->Ack(client, upTo);
        ASSERT_TRUE(got.ok()) << got.error().message();
        const uint64_t effective = std::min(upTo, m.last);
        uint32_t cleared = 0;
        if (effective > m.acked) {
          // Starting from the front is enough: earlier acknowledgements already removed every
          // number up to acked.
          for (auto it = m.queue.begin(); it != m.queue.end() && it->first <= effective;) {
            m.bytes -= it->second.second;
            it = m.queue.erase(it);
            ++cleared;
          }
          m.acked = effective;
        }
        EXPECT_EQ(got.value().cleared, cleared);
        EXPECT_EQ(got.value().lastAcked, m.acked);
        break;
      }
      case 3: {  // a read from a random point
        const uint64_t after = rng() % (m.last + 1);
        auto got = q_->Read(client, after, 1000);
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::vector<uint64_t> want;
        for (auto& [seq, c] : m.queue) {
          if (seq > after) want.push_back(seq);
        }
        EXPECT_EQ(seqs(got.value()), want);
        for (const QueuedCopy& c : got.value()) {
          EXPECT_EQ(c.msg->SenderCounter, m.queue[c.seq].first);
          EXPECT_EQ(c.msg->SenderUuid, "sender-uuid");
          EXPECT_EQ(c.msg->Options, 1u);
          EXPECT_EQ(c.msg->Data->substr(c.msg->Data->size() - 4), std::string("\0end", 4));
        }
        break;
      }
    }
    // Ends the run once a fatal failure is recorded, so later steps are not compared against a
    // model that no longer matches.
    if (HasFatalFailure()) return;
  }
  // The final figures must match the model, bytes included, after all the clears.
  for (auto& [client, m] : model) {
    auto f = q_->Figures(client);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value().messages, m.queue.size()) << client;
    EXPECT_EQ(f.value().lastSeq, m.last);
    EXPECT_EQ(f.value().lastAcked, m.acked);
    EXPECT_EQ(f.value().bytes, m.bytes) << "the byte count follows what the queue holds";
  }
}

// Senders on many threads (as on many relays): every number once, the stream in number
// order, nothing lost.
TEST_F(ClientQueuesTest, ConcurrentSendersNeverShareANumber) {
  constexpr int kThreads = 6, kPerThread = 100;
  std::vector<std::thread> senders;
  std::mutex mu;
  std::map<uint32_t, std::set<uint64_t>> numbers;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each batch sends one copy to client 1 and one to client 2, so both clients' numbers are
        // handed out across threads at once.
        std::vector<EnqueueRequest> batch = {{1, msg(t * 1000 + i), false},
                                             {2, msg(t * 1000 + i), false}};
        auto got = q_->Enqueue(batch, {0, 100000, 1 << 30});
        ASSERT_TRUE(got.ok());
        std::lock_guard lock(mu);
        for (size_t k = 0; k < 2; ++k) {
          // insert reports false when a number was already seen, that is, handed out twice.
          EXPECT_TRUE(numbers[batch[k].clientID].insert(got.value()[k].seq).second);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (uint32_t client : {1u, 2u}) {
    // 600 distinct numbers whose highest is 600 must be exactly 1 to 600: dense, with none
    // skipped.
    ASSERT_EQ(numbers[client].size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(*numbers[client].rbegin(), uint64_t{kThreads * kPerThread});
    // Nothing was acknowledged, so a read from 0 returns every copy; comparing it with the sorted
    // set checks the stream order.
    auto all = q_->Read(client, 0, 100000);
    ASSERT_TRUE(all.ok());
    std::vector<uint64_t> want(numbers[client].begin(), numbers[client].end());
    EXPECT_EQ(seqs(all.value()), want);
  }
}

// Presence: a claim reads the backlog in the same step; a sender that asks for live
// routing learns the holder and numbers nothing; a stale holder cannot renew or end
// another relay's claim; an expired claim is gone.
TEST_F(ClientQueuesTest, PresenceNamesOneHolderAndExpires) {
  enqueue({{5, msg(1), false}, {5, msg(2), false}});
  auto a = q_->ClaimStream(5, "relay-a", 10s, 100);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a.value().lastSeq, 2u);
  EXPECT_EQ(a.value().previous, "");
  EXPECT_THAT(seqs(a.value().backlog), ElementsAre(1u, 2u));

  // The first copy asks for live routing and takes no number; the second does not, so it is
  // numbered 3 although relay-a holds the client, and relay-a is named to be woken.
  auto held = enqueue({{5, msg(3), true}, {5, msg(4), false}});
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].what, EnqueueResult::What::kHeld);
  EXPECT_EQ(held[0].relay, "relay-a");
  EXPECT_EQ(held[1].what, EnqueueResult::What::kNumbered);
  EXPECT_EQ(held[1].seq, 3u) << "a copy routed live takes no number";
  EXPECT_EQ(held[1].relay, "relay-a") << "the holder to wake";

  auto b = q_->ClaimStream(5, "relay-b", 10s, 100);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().previous, "relay-a");
  // Client 6 was never claimed and client 5 now belongs to relay-b, so relay-a holds neither.
  auto lost = q_->Renew({5, 6}, "relay-a", 10s);
  ASSERT_TRUE(lost.ok());
  EXPECT_THAT(lost.value(), ElementsAre(5u, 6u));
  // Release succeeds even though it changes nothing, because the presence no longer names relay-a.
  ASSERT_TRUE(q_->Release(5, "relay-a").ok());
  EXPECT_EQ(q_->Holder(5).value(), "relay-b") << "a stale relay cannot end a newer claim";
  auto kept = q_->Renew({5}, "relay-b", 150ms);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept.value().empty());
  // 400 ms is well past the 150 ms the renewal set.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(q_->Holder(5).value(), "") << "a relay that stops renewing is forgotten";
}

// Clients spread over both servers by their slot, and each server keeps what it
// acknowledged through a SIGKILL (append-only file, fsync at every write): the next
// number follows the last one handed out.
TEST_F(ClientQueuesTest, ShardsByClientAndSurvivesAKilledServer) {
  std::set<size_t> used;
  std::vector<EnqueueRequest> batch;
  // Twenty clients are expected to land on both servers.
  for (uint32_t id = 1; id <= 20; ++id) {
    used.insert(q_->ShardOf(id));
    batch.push_back({id, msg(id), false});
  }
  EXPECT_EQ(used.size(), 2u);
  enqueue(batch);
  for (uint32_t id = 1; id <= 20; ++id) {
    // The stream key follows the layout in client_queues.h; each client's stream holds exactly its
    // one copy.
    auto len = pools_[q_->ShardOf(id)]->Call({"XLEN", "{c:" + std::to_string(id) + "}:q"});
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(len.value().integer, 1) << id;
  }

  // SIGKILL leaves no clean shutdown, so what survives is only what each server had already
  // written.
  for (auto& s : servers_) s->Stop(SIGKILL);
  auto down = q_->Enqueue({{1, msg(99), false}}, {0, 1000, 1 << 20});
  EXPECT_FALSE(down.ok()) << "an unreachable server is an error, never a success";
  for (auto& s : servers_) ASSERT_TRUE(s->Start());
  for (uint32_t id = 1; id <= 20; ++id) {
    auto all = q_->Read(id, 0, 10);
    ASSERT_TRUE(all.ok()) << "the pools dial again by themselves";
    ASSERT_EQ(all.value().size(), 1u) << id;
    EXPECT_EQ(all.value()[0].msg->SenderCounter, id);
  }
  // Client 1 was numbered 1 before the kill and the failed enqueue reached no server, so the
  // stored highest number makes the next one 2.
  auto next = enqueue({{1, msg(100), false}});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].seq, 2u) << "no number handed out twice";
}

}  // namespace
}  // namespace cluster
