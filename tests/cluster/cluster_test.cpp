// Three relays sharing one Redis, as a load balancer would spread clients over them:
// clients on different relays, reconnecting to other relays, relays killed and started
// again, Redis restarted. The ledger: every message a relay took reaches every
// recipient, no number stands for two messages, and a client that acknowledges the
// highest number it saw never loses one it did not see.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <map>
#include <random>
#include <set>

#include "orvane.grpc.pb.h"
#include "tests/support/receiver.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay_process.h"
#include "tests/support/timing.h"

namespace {

using messaging::MessagingService;
using testsupport::kRelayToken;
using testsupport::kSlowdown;
using testsupport::Receiver;
using testsupport::ReceivedMessage;
using namespace std::chrono_literals;

class ClusterE2E : public ::testing::Test {
 protected:
  static constexpr int kRelays = 3;

  void SetUp() override {
    redis_ = std::make_unique<testsupport::RedisServer>(dir_ / "redis");
    ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
    for (int i = 0; i < kRelays; ++i) ASSERT_NO_FATAL_FAILURE(startRelay(i));
  }

  void startRelay(int i) {
    int port = 0;
    std::vector<std::string> args = {"-t", kRelayToken, "--no-registry-dump", "--cluster",
                                     redis_->Url()};
    if (acked_) args.push_back("--acked-delivery");
    auto relay = testsupport::startRelay(&port, args);
    ASSERT_NE(relay, nullptr);
    relays_[i] = std::move(relay);
    ports_[i] = port;
    stubs_[i] = MessagingService::NewStub(testsupport::channelTo(port, false));
  }

  // Registers `uuid` through relay `r` in `room`: its ID and the room's ID.
  std::pair<uint32_t, uint32_t> registerAt(int r, const std::string& uuid,
                                           const std::string& room = "room") {
    auto resp = testsupport::registerClient(stubs_[r].get(),
                                            {.uuid = uuid, .channels = {room}, .token = kRelayToken});
    return {resp.relay_client_id(), testsupport::firstChannel(resp)};
  }

  // Adds client `id` to `room` through relay `r`; the room's ID.
  uint32_t registerMoreAt(int r, uint32_t id, const std::string& room) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
    ctx.AddMetadata("x-admin-token", kRelayToken);
    messaging::RegisterMoreChannelsRequest req;
    req.set_relay_client_id(id);
    req.add_channel_subscriptions()->set_uuid(room);
    messaging::RegisterMoreChannelsResponse resp;
    grpc::Status st = stubs_[r]->RegisterMoreChannels(&ctx, req, &resp);
    EXPECT_TRUE(st.ok() && resp.success()) << st.error_message() << resp.error();
    return resp.channel_ids_size() ? resp.channel_ids(0) : 0;
  }

  // Sends through relay `r`; true when the relay took the message.
  bool sendAt(int r, uint32_t from, uint32_t channel, uint32_t counter) {
    return testsupport::trySend(stubs_[r].get(), from, channel, counter,
                                "payload-" + std::to_string(counter));
  }

  // Acknowledges through relay `r`; the count cleared, -1 when the call failed.
  int ackAt(int r, uint32_t client, uint64_t seq) {
    return testsupport::tryAck(stubs_[r].get(), client, seq);
  }

  // Waits until no relay claims `client` (its stream's end was seen and what it queued is
  // stored).
  void waitUntilReleased(uint32_t client) {
    cluster::Pool redis(redis_->Address(), 1);
    for (int i = 0; i < 500; ++i) {
      auto r = redis.Call({"EXISTS", "{c:" + std::to_string(client) + "}:p"});
      if (r.ok() && r.value().integer == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "client " << client << " still claimed";
  }

  std::unique_ptr<Receiver> streamAt(int r, uint32_t client) {
    return std::make_unique<Receiver>(ports_[r], client, /*slowReader=*/false);
  }

  // The random moves of RandomizedLedgerHoldsAcrossRelaysAndRestarts, in the relays'
  // delivery mode.
  void runRandomizedLedger();

  bool acked_ = false;  // the relays run with acknowledged delivery
  testsupport::ScratchDir dir_{"orv-cluster-e2e"};
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<testsupport::RelayProcess> relays_[kRelays];
  int ports_[kRelays] = {};
  std::unique_ptr<MessagingService::Stub> stubs_[kRelays];
};

class AckedClusterE2E : public ClusterE2E {
 protected:
  AckedClusterE2E() { acked_ = true; }
};

// IDs and channels are the cluster's, not a relay's; a client's queue follows it from
// relay to relay, and an acknowledgement through a third relay clears it.
TEST_F(ClusterE2E, ClientsOnDifferentRelaysShareIDsChannelsAndQueues) {
  auto [alice, room] = registerAt(0, "alice");
  auto [bob, room1] = registerAt(1, "bob");
  auto [carol, room2] = registerAt(2, "carol");
  EXPECT_EQ(room, room1);
  EXPECT_EQ(room, room2);
  EXPECT_EQ((std::set<uint32_t>{alice, bob, carol}).size(), 3u) << "IDs unique across relays";
  EXPECT_EQ(registerAt(2, "alice").first, alice) << "a registration again, elsewhere";
  // Channels made on different relays get different IDs, and a member added on one relay
  // is routed to from another.
  const uint32_t side = registerMoreAt(2, bob, "side-room");
  auto [dave, other] = registerAt(0, "dave", "other-room");
  EXPECT_NE(side, other);
  EXPECT_NE(side, room);
  EXPECT_EQ(registerMoreAt(0, dave, "side-room"), side);
  ASSERT_TRUE(sendAt(2, dave, side, 7));
  {
    auto bobSide = streamAt(2, bob);
    auto got = bobSide->WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].counter, 7u);
    ASSERT_EQ(ackAt(1, bob, got[0].seq), 1);
  }

  // Bob is online at relay 1, Carol offline; Alice sends through relay 0.
  auto bobRx = streamAt(1, bob);
  ASSERT_EQ(bobRx->TotalCount(), 0);
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(sendAt(0, alice, room, i));
  auto got = bobRx->WaitFor(5);
  ASSERT_EQ(testsupport::counters(got), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

  // Carol opens her stream at relay 1 and finds her backlog, numbered 1 to 5.
  auto carolRx = streamAt(1, carol);
  EXPECT_EQ(carolRx->TotalCount(), 5);
  got = carolRx->WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].counter, i + 1);
    EXPECT_EQ(got[i].seq, i + 1);
  }
  // She moves to relay 2 while the old stream still lives: the old one ends, and what is
  // sent meanwhile reaches the new one.
  auto carolRx2 = streamAt(2, carol);
  EXPECT_EQ(carolRx2->TotalCount(), 5);
  EXPECT_FALSE(carolRx->Ended().ok()) << "superseded by the stream on another relay";
  ASSERT_TRUE(sendAt(1, bob, room, 100));
  got = carolRx2->WaitUntil([](const auto& g) { return !g.empty() && g.back().counter == 100; });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().counter, 100u);

  // An acknowledgement through relay 0 clears exactly what it covers.
  EXPECT_EQ(ackAt(0, carol, 5), 5);
  EXPECT_EQ(ackAt(0, carol, 5), 0);
  carolRx2.reset();
  auto carolRx3 = streamAt(0, carol);
  const int left = carolRx3->TotalCount();
  EXPECT_LE(left, 1) << "at most the live message, queued again when its stream ended";
}

// A relay killed with SIGKILL: its clients reconnect to another relay and find every
// numbered message; a message sent while the dead relay's claim has not expired yet is
// numbered, not lost.
TEST_F(ClusterE2E, KilledRelaysClientsFindEveryNumberedMessageElsewhere) {
  auto [alice, room] = registerAt(0, "alice");
  auto [bob, room1] = registerAt(1, "bob");
  ASSERT_EQ(room, room1);
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(sendAt(0, alice, room, i));  // queued for Bob
  {
    auto bobRx = streamAt(1, bob);
    ASSERT_EQ(bobRx->TotalCount(), 3);
    bobRx->WaitFor(3);
    relays_[1]->Signal(SIGKILL);
    relays_[1]->Wait(10s, 128 + SIGKILL);
  }
  for (uint32_t i = 4; i <= 6; ++i) ASSERT_TRUE(sendAt(0, alice, room, i));
  auto bobRx = streamAt(2, bob);
  auto got = bobRx->WaitFor(6);
  ASSERT_EQ(testsupport::counters(got), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i + 1);
  ASSERT_NO_FATAL_FAILURE(startRelay(1));
  EXPECT_EQ(registerAt(1, "bob").first, bob) << "a restarted relay knows the cluster's clients";
}

// Redis unreachable: calls that need it answer an error, never a silent success; open
// streams stay open; the relays pick up by themselves when it is back.
TEST_F(ClusterE2E, RedisDownMeansErrorsNotLossAndTheRelaysRecover) {
  auto [alice, room] = registerAt(0, "alice");
  auto [bob, room1] = registerAt(1, "bob");
  auto [carol, room2] = registerAt(2, "carol");
  auto bobRx = streamAt(1, bob);
  ASSERT_EQ(bobRx->TotalCount(), 0);

  redis_->Stop(SIGKILL);
  EXPECT_FALSE(sendAt(0, alice, room, 1)) << "Carol's copy cannot be numbered";
  EXPECT_EQ(ackAt(2, bob, 1), -1);
  messaging::RegisterResponse resp;
  EXPECT_FALSE(testsupport::tryRegister(stubs_[2].get(),
                                        {.uuid = "erin", .channels = {"room"}, .token = kRelayToken},
                                        &resp)
                   .ok());
  auto refused = streamAt(2, carol);
  EXPECT_EQ(refused->Ended().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(bobRx->HasEnded()) << "an open stream stays open";

  ASSERT_TRUE(redis_->Start());
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = sendAt(0, alice, room, 2);
    if (!sent) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sent) << "the relays recover by themselves";
  // Bob's stream gets it live, or, when it was numbered while his relay was cut off, is
  // ended so that he reconnects and reads it from the shared queue.
  auto got = bobRx->WaitUntil([](const auto& g) { return !g.empty() && g.back().counter == 2; });
  if (got.empty()) {
    EXPECT_EQ(bobRx->Ended().error_code(), grpc::StatusCode::UNAVAILABLE);
    bobRx = streamAt(1, bob);
    got = bobRx->WaitFor(1);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().counter, 2u);
  auto carolRx = streamAt(2, carol);
  got = carolRx->WaitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().counter, 2u) << "only what a relay took";
  EXPECT_EQ(testsupport::counters(got), std::vector<uint32_t>{2});
}

// Many rounds of random moves against a ledger: sends through any relay, streams opened
// on any relay (superseding the one before, wherever it was), streams cancelled,
// acknowledgements of the highest number seen through any relay, a relay killed and
// started again, Redis restarted. At the end every client reads what is left.
TEST_F(ClusterE2E, RandomizedLedgerHoldsAcrossRelaysAndRestarts) { runRandomizedLedger(); }

// The same moves with acknowledged delivery: nothing is excused, not even what an online
// client's stream may have taken as its relay died.
TEST_F(AckedClusterE2E, RandomizedLedgerLosesNothingAcrossRelaysAndRestarts) {
  runRandomizedLedger();
}

// The relay holding Bob's stream freezes while copies for him arrive, then dies: every
// copy answered OK reaches him on another relay, in order, one number each.
TEST_F(AckedClusterE2E, AFrozenThenKilledHolderLosesNoCopyInFlight) {
  auto [alice, room] = registerAt(0, "alice");
  auto [bob, room1] = registerAt(1, "bob");
  ASSERT_EQ(room, room1);
  auto bobRx = streamAt(1, bob);
  ASSERT_EQ(bobRx->TotalCount(), 0);
  ASSERT_TRUE(sendAt(0, alice, room, 1));
  auto first = bobRx->WaitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, 1u) << "an online client's copy is numbered";

  relays_[1]->Signal(SIGSTOP);
  for (uint32_t i = 2; i <= 40; ++i) ASSERT_TRUE(sendAt(0, alice, room, i)) << i;
  relays_[1]->Signal(SIGKILL);
  relays_[1]->Wait(10s, 128 + SIGKILL);
  bobRx.reset();

  auto again = streamAt(2, bob);
  auto got = again->WaitFor(40);
  std::vector<uint32_t> want;
  for (uint32_t i = 1; i <= 40; ++i) want.push_back(i);
  ASSERT_EQ(testsupport::counters(got), want);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i + 1);
}

void ClusterE2E::runRandomizedLedger() {
  constexpr int kClients = 4;
  std::mt19937 rng(1216);
  auto [sender, room] = registerAt(0, "sender");
  std::vector<uint32_t> ids;
  for (int c = 0; c < kClients; ++c) {
    auto [id, r] = registerAt(c % kRelays, "member-" + std::to_string(c));
    ASSERT_EQ(r, room);
    ids.push_back(id);
  }
  struct Client {
    std::unique_ptr<Receiver> rx;
    std::map<uint64_t, uint32_t> numbers;  // number -> counter, over every stream
    std::set<uint32_t> seen;                // counters, live or numbered
    uint64_t highest = 0;                   // highest number seen
    int relay = -1;                         // where its stream is
    uint32_t openedAfter = 0;               // the last counter sent before it opened
    // Sent while it had a stream that was then cancelled or whose relay was killed, and
    // not seen: such a copy may have been live and taken by the transport, and is lost
    // with the stream, as a live copy is with one relay. A copy sent while it had no
    // stream is numbered and must arrive.
    std::set<uint32_t> excused;
  };
  // The stream of `k` ends (cancelled, replaced or killed with its relay).
  auto streamEnds = [&](Client& k, uint32_t lastSent) {
    if (!k.rx) return;
    for (const ReceivedMessage& m : k.rx->Messages()) k.seen.insert(m.counter);
    for (uint32_t n = k.openedAfter + 1; n <= lastSent && !acked_; ++n) {
      if (!k.seen.count(n)) k.excused.insert(n);
    }
    k.relay = -1;
    k.rx.reset();
  };
  std::vector<std::string> trace;
  std::vector<Client> clients(kClients);
  std::set<uint32_t> taken;  // counters a relay answered OK for
  auto record = [&](Client& c, const std::vector<ReceivedMessage>& got) {
    for (const ReceivedMessage& m : got) {
      c.seen.insert(m.counter);
      EXPECT_TRUE(m.seq != 0 || !acked_) << "copy of " << m.counter << " unnumbered";
      if (m.seq == 0) continue;
      auto [it, fresh] = c.numbers.emplace(m.seq, m.counter);
      EXPECT_EQ(it->second, m.counter) << "number " << m.seq << " stands for two messages";
      c.highest = std::max(c.highest, m.seq);
    }
  };
  auto collect = [&](Client& c) {
    if (c.rx) record(c, c.rx->Messages());
  };
  uint32_t counter = 0;
  int kills = 0, redisRestarts = 0, streams = 0, acks = 0, refused = 0;
  for (int step = 0; step < 120; ++step) {
    const int relay = static_cast<int>(rng() % kRelays);
    const int who = static_cast<int>(rng() % kClients);
    Client& c = clients[who];
    switch (rng() % 10) {
      case 0: case 1: case 2: case 3: {
        for (int k = 0; k < 3; ++k) {
          if (sendAt(relay, sender, room, ++counter)) {
            taken.insert(counter);
          } else {
            ++refused;
          }
          trace.push_back(fmt::format("{}: send {} via {}", step, counter, relay));
        }
        break;
      }
      case 4: case 5:
      {
        // The new stream supersedes the old one, which ends with everything its relay
        // sent it (what it had not sent goes to the new one): nothing to excuse.
        std::unique_ptr<Receiver> old = std::move(c.rx);
        c.rx = streamAt(relay, ids[who]);
        c.rx->Header();
        if (old) {
          old->Ended();
          record(c, old->Messages());
        }
        c.relay = relay;
        c.openedAfter = counter;
        ++streams;
        trace.push_back(fmt::format("{}: client {} opens on {}", step, who, relay));
        break;
      }
      case 6: {
        collect(c);
        const bool had = c.rx != nullptr;
        streamEnds(c, counter);
        // Until its relay has seen the end, a copy may still go out live to the ended
        // stream; from then on copies are numbered.
        if (had) waitUntilReleased(ids[who]);
        c.relay = -1;
        trace.push_back(fmt::format("{}: client {} closes", step, who));
        break;
      }
      case 7:
        collect(c);
        if (c.highest > 0 && ackAt(relay, ids[who], c.highest) >= 0) ++acks;
        trace.push_back(fmt::format("{}: client {} acks {} via {}", step, who, c.highest, relay));
        break;
      case 8:
        if (step % 3 == 0) {
          for (Client& k : clients) {
            if (k.relay != relay) continue;
            collect(k);
            streamEnds(k, counter);
          }
          trace.push_back(fmt::format("{}: relay {} killed", step, relay));
          relays_[relay]->Signal(SIGKILL);
          relays_[relay]->Wait(10s, 128 + SIGKILL);
          ASSERT_NO_FATAL_FAILURE(startRelay(relay));
          ++kills;
        }
        break;
      case 9:
        if (step % 4 == 0) {
          trace.push_back(fmt::format("{}: redis restarted", step));
          redis_->Stop(rng() % 2 ? SIGKILL : SIGTERM);
          ASSERT_TRUE(redis_->Start());
          ++redisRestarts;
        }
        break;
    }
    if (HasFatalFailure()) return;
  }
  // The run did what it is for.
  EXPECT_GT(taken.size(), 100u);
  EXPECT_GT(kills, 0);
  EXPECT_GT(redisRestarts, 0);
  EXPECT_GT(acks, 3);
  std::cout << "ledger run: " << taken.size() << " messages taken, " << refused
            << " refused, " << streams << " streams, " << acks << " acknowledgements, " << kills
            << " relays killed, " << redisRestarts << " Redis restarts\n";
  // Each client reads what is left on a stream of its own and checks its ledger.
  for (int who = 0; who < kClients; ++who) {
    Client& c = clients[who];
    collect(c);
    streamEnds(c, counter);
    c.rx = streamAt(who % kRelays, ids[who]);
    c.rx->WaitUntil([&](const auto& g) {
      std::set<uint32_t> have = c.seen;
      have.insert(c.excused.begin(), c.excused.end());
      for (const auto& m : g) have.insert(m.counter);
      return std::includes(have.begin(), have.end(), taken.begin(), taken.end());
    }, 20s * kSlowdown);
    collect(c);
    std::vector<uint32_t> missing;
    std::set_difference(taken.begin(), taken.end(), c.seen.begin(), c.seen.end(),
                        std::back_inserter(missing));
    std::erase_if(missing, [&](uint32_t n) { return c.excused.count(n) > 0; });
    EXPECT_THAT(missing, ::testing::IsEmpty())
        << "client " << who << " lost messages; the run:\n" << fmt::format("{}", fmt::join(trace, "\n"));
  }
}

}  // namespace
