// Delivery as real clients break it, against the built orv-relay binary: slow readers
// (small HTTP/2 windows), reconnects while the old stream still lives, streams cancelled
// mid-backlog, acknowledgements above every number, a reconnect storm, and a client
// that opens streams and never reads them.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "orvane.grpc.pb.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"
#include "tests/support/timing.h"

namespace {

using messaging::MessagingService;
using testsupport::kSlowdown;
using namespace std::chrono_literals;

constexpr int kMiB = 1 << 20;

using testsupport::channelTo;
using testsupport::counters;
using testsupport::expectStreamOrder;
using testsupport::maxSeq;
using testsupport::Receiver;

class DeliveryE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"-t", testsupport::kRelayToken, "--no-registry-dump"});
    relay_ = testsupport::startRelay(&port_, flags);
    ASSERT_NE(relay_, nullptr);
    stub_ = MessagingService::NewStub(channelTo(port_, false));
  }

  uint32_t registerClient(const std::string& uuid, const std::string& room = "room") {
    messaging::RegisterResponse resp = testsupport::registerClient(
        stub_.get(), {.uuid = uuid, .channels = {room}, .token = testsupport::kRelayToken});
    channel_ = testsupport::firstChannel(resp);
    return resp.relay_client_id();
  }
  void send(uint32_t from, uint32_t counter, size_t bytes = 64,
            MessagingService::Stub* stub = nullptr) {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(channel_);
    m.set_sender_counter(counter);
    m.set_data(std::string(bytes, 'p'));
    messaging::SendResponse resp;
    grpc::Status st = (stub ? stub : stub_.get())->SendMessage(&ctx, m, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.error(), "");
  }
  uint32_t ack(uint32_t id, uint64_t seq, MessagingService::Stub* stub = nullptr) {
    grpc::ClientContext ctx;
    messaging::AckRequest req;
    req.set_rly_user_id(id);
    req.set_last_seq(seq);
    messaging::AckResponse resp;
    const grpc::Status st = (stub ? stub : stub_.get())->AckMessages(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << ": " << st.error_message();
    return resp.cleared_count();
  }

  int port_ = 0;
  uint32_t channel_ = 0;
  std::unique_ptr<testsupport::RelayProcess> relay_;
  std::unique_ptr<MessagingService::Stub> stub_;
};

// Live messages pile up for a client that stopped reading; it reconnects and abandons
// the old stream. What the old stream's transport never took reaches the new stream,
// in order, ahead of later messages; acknowledging the highest number seen there
// leaves nothing unseen behind.
TEST_F(DeliveryE2E, ReconnectAfterSlowReaderLosesNothingTheTransportNeverTook) {
  start();
  uint32_t alice = registerClient("alice"), bob = registerClient("bob");
  auto s1 = std::make_unique<Receiver>(port_, bob, /*slowReader=*/true, /*reading=*/false);
  ASSERT_EQ(s1->TotalCount(), 0);
  constexpr uint32_t kBefore = 120, kAfter = 10;
  for (uint32_t i = 1; i <= kBefore; ++i) send(alice, i, 64 * 1024);

  Receiver s2(port_, bob, /*slowReader=*/false);
  int backlog = s2.TotalCount();
  for (uint32_t i = kBefore + 1; i <= kBefore + kAfter; ++i) send(alice, i);
  EXPECT_EQ(s1->Ended().error_code(), grpc::StatusCode::CANCELLED)
      << "superseded with a write in flight: cancelled at once";
  s1.reset();

  auto got = s2.WaitUntil(
      [&](const auto& g) { return !g.empty() && g.back().counter == kBefore + kAfter; });
  expectStreamOrder(got);
  ASSERT_GT(backlog, 0) << "messages were waiting for the old stream";
  ASSERT_GE(got.size(), static_cast<size_t>(backlog));
  // Everything from the first message the old transport did not take onwards arrives.
  uint32_t first = got.front().counter;
  std::vector<uint32_t> want;
  for (uint32_t i = first; i <= kBefore + kAfter; ++i) want.push_back(i);
  EXPECT_EQ(counters(got), want);
  EXPECT_LT(first, kBefore / 2) << "the old stream's transport cannot have taken most of it";
  EXPECT_EQ(got[static_cast<size_t>(backlog) - 1].seq, static_cast<uint64_t>(backlog));

  // Numbers 1 to the highest seen are all in the queue, and all were received.
  EXPECT_EQ(ack(bob, maxSeq(got)), maxSeq(got));
  s2.Cancel();
  Receiver s3(port_, bob, false);
  EXPECT_EQ(s3.TotalCount(), 0) << "nothing was left unseen";
}

// The older stream's backlog run stalls; the client reconnects and the older stream is
// cancelled mid-backlog. The newer stream gets its header, its whole backlog and then
// what arrived meanwhile, in order, and nothing goes to the older one after it.
TEST_F(DeliveryE2E, StreamCancelledMidBacklogLeavesTheNewerRunAlone) {
  start();
  uint32_t alice = registerClient("alice"), bob = registerClient("bob");
  constexpr uint32_t kQueued = 30;
  for (uint32_t i = 1; i <= kQueued; ++i) send(alice, i, 256 * 1024);
  Receiver s1(port_, bob, /*slowReader=*/true, /*reading=*/false);
  ASSERT_EQ(s1.TotalCount(), static_cast<int>(kQueued));

  Receiver s2(port_, bob, /*slowReader=*/true, /*reading=*/false);
  auto header = s2.Header();
  EXPECT_EQ(header["total-count"], "30");
  EXPECT_EQ(header["first-seq"], "1");
  EXPECT_EQ(header["last-seq"], "30");
  for (uint32_t i = kQueued + 1; i <= kQueued + 5; ++i) send(alice, i);  // parked
  s1.Cancel();
  grpc::StatusCode code = s1.Ended().error_code();
  EXPECT_TRUE(code == grpc::StatusCode::ABORTED || code == grpc::StatusCode::CANCELLED) << code;
  s2.StartReading();
  auto got = s2.WaitFor(kQueued + 5);
  ASSERT_EQ(got.size(), kQueued + 5);
  expectStreamOrder(got);
  for (uint32_t i = 0; i < kQueued + 5; ++i) {
    EXPECT_EQ(got[i].counter, i + 1);
    EXPECT_EQ(got[i].seq, i + 1) << "all numbered: routed while the run was going";
  }
  // The client sees the run's last message before the relay hears its write completed;
  // what is sent in between is still numbered. Soon after, messages go out live.
  size_t seen = kQueued + 5;
  uint32_t counter = 1000;
  for (; counter < 1050; ++counter) {
    send(alice, counter);
    got = s2.WaitFor(++seen);
    ASSERT_EQ(got.size(), seen);
    EXPECT_EQ(got.back().counter, counter);
    if (got.back().seq == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(counter, 1050u) << "never live after the run";
  expectStreamOrder(got);
  const int numbered = static_cast<int>(got.size()) - 1;  // all but the live one

  // Streams opened together: the one registered last serves, each other one ends.
  std::vector<std::unique_ptr<Receiver>> burst;
  std::vector<std::thread> openers;
  std::mutex burstMu;
  for (int i = 0; i < 8; ++i) {
    openers.emplace_back([&] {
      auto r = std::make_unique<Receiver>(port_, bob, false);
      std::lock_guard lock(burstMu);
      burst.push_back(std::move(r));
    });
  }
  for (auto& t : openers) t.join();
  // Every one of them has been attached (and has its header, or has ended) before 100.
  for (auto& r : burst) r->Header();
  send(alice, 100);
  std::this_thread::sleep_for(300ms * kSlowdown);
  int live = 0;
  for (auto& r : burst) {
    if (r->HasEnded()) {
      // Superseded: ABORTED, or cancelled at once when a write was in flight (which the
      // client transport may report as CANCELLED or UNAVAILABLE).
      EXPECT_FALSE(r->Ended().ok());
      continue;
    }
    ++live;
    auto g = r->WaitUntil([](const auto& m) { return !m.empty() && m.back().counter == 100; });
    // The live message may still have been in flight on s2 when the burst superseded it
    // (the client can read it before the relay hears that the write completed): then it
    // was queued again, numbered, and arrives a second time.
    const int backlog = r->TotalCount();
    EXPECT_TRUE(backlog == numbered || backlog == numbered + 1) << backlog;
    ASSERT_EQ(g.size(), static_cast<size_t>(backlog) + 1)
        << "one header, the backlog once, then live";
    if (backlog == numbered + 1) {
      EXPECT_EQ(g[numbered].counter, counter);
    }
  }
  EXPECT_EQ(live, 1);
}

// "ack 1000" while the queue holds 1-8 and a backlog run is stalled: messages parked
// meanwhile (numbered 9 on) are not covered by it, and survive the run's failure.
TEST_F(DeliveryE2E, AcknowledgementAboveEveryNumberDoesNotCoverLaterMessages) {
  start();
  uint32_t alice = registerClient("alice"), bob = registerClient("bob");
  for (uint32_t i = 1; i <= 8; ++i) send(alice, i, 512 * 1024);
  Receiver s1(port_, bob, /*slowReader=*/true, /*reading=*/false);
  ASSERT_EQ(s1.TotalCount(), 8);
  EXPECT_EQ(ack(bob, 1000), 8u);
  for (uint32_t i = 9; i <= 13; ++i) send(alice, i);
  s1.Cancel();

  Receiver s2(port_, bob, false);
  auto header = s2.Header();
  EXPECT_EQ(header["total-count"], "5");
  EXPECT_EQ(header["first-seq"], "9");
  auto got = s2.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(counters(got), (std::vector<uint32_t>{9, 10, 11, 12, 13}));
  // The wild acknowledgement counted only up to 8, so bob's own clears what it received.
  EXPECT_EQ(ack(bob, 13), 5u);
}

// Hundreds of clients drop and reopen their streams while several senders send; then
// every client drains. No numbered message is lost or cleared unseen, nothing is out of
// order within a stream, and only live messages of a dropped stream may be missed.
TEST_F(DeliveryE2E, ReconnectStormLosesNoNumberedMessage) {
  start();
  constexpr int kReceivers = 200, kSenders = 3;
  constexpr uint32_t kEach = 60 / (kSlowdown > 1 ? 3 : 1);
  std::vector<uint32_t> senders, receivers;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(registerClient("sender-" + std::to_string(i)));
  for (int i = 0; i < kReceivers; ++i)
    receivers.push_back(registerClient("rcpt-" + std::to_string(i)));

  std::atomic<bool> sending{true};
  struct Log {
    std::vector<std::vector<Receiver::Got>> streams;
    std::set<uint64_t> acked;
  };
  std::vector<Log> logs(kReceivers);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      auto shared = channelTo(port_, false);
      auto stub = MessagingService::NewStub(shared);
      std::unique_ptr<Receiver> cur;
      uint64_t top = 0;
      auto retire = [&](std::unique_ptr<Receiver> old) {
        if (!old) return;
        old->Ended();  // superseded or cancelled; read to its end
        auto got = old->Messages();
        top = std::max(top, maxSeq(got));
        logs[r].streams.push_back(std::move(got));
      };
      while (sending) {
        auto next = rng() % 3 == 0 ? std::make_unique<Receiver>(port_, receivers[r], true)
                                   : std::make_unique<Receiver>(shared, receivers[r]);
        next->Header();
        if (rng() % 2) {
          retire(std::move(cur));  // reconnect while the old stream still lived
        } else if (cur) {
          cur->Cancel();
          retire(std::move(cur));
        }
        cur = std::move(next);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
        if (rng() % 3 == 0) {
          top = std::max(top, maxSeq(cur->Messages()));
          if (top) ack(receivers[r], top, stub.get());
        }
      }
      if (cur) {
        cur->Cancel();
        retire(std::move(cur));
      }
    });
  }
  std::vector<std::thread> senderThreads;
  for (int s = 0; s < kSenders; ++s) {
    senderThreads.emplace_back([&, s] {
      auto stub = MessagingService::NewStub(channelTo(port_, false));
      for (uint32_t c = 1; c <= kEach; ++c) {
        send(senders[s], c, 200, stub.get());
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (auto& t : senderThreads) t.join();
  sending = false;
  for (auto& t : threads) t.join();

  size_t missedLive = 0;
  for (int r = 0; r < kReceivers; ++r) {
    SCOPED_TRACE("receiver " + std::to_string(r));
    Receiver last(port_, receivers[r], false);
    int backlog = last.TotalCount();
    ASSERT_GE(backlog, 0);
    logs[r].streams.push_back(last.WaitFor(static_cast<size_t>(backlog)));
    std::set<uint64_t> seqs;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& stream : logs[r].streams) {
      expectStreamOrder(stream);
      for (const auto& g : stream) {
        if (g.seq) seqs.insert(g.seq);
        seen.insert({g.sender, g.counter});
      }
    }
    // Numbers are handed out without gaps and each stays until an acknowledgement of
    // one the client has seen covers it: every number up to the highest was received.
    if (!seqs.empty()) {
      EXPECT_EQ(seqs.size(), *seqs.rbegin()) << "a numbered message was lost or cleared unseen";
    }
    missedLive += kSenders * kEach - seen.size();
  }
  // Only live messages that a dropped stream's transport had taken can be missed.
  EXPECT_LT(missedLive, kReceivers * kSenders * kEach / 20) << missedLive;
  std::cout << "reconnect storm: " << kReceivers << " clients, " << kReceivers * kSenders * kEach
            << " deliveries, missed live: " << missedLive << "\n";
}

// One client ID, many streams that are never read, opened by whoever knows the ID: the
// relay holds the client's queue and at most its buffer budget, not a copy per stream.
TEST_F(DeliveryE2E, StreamsThatAreNeverReadStayWithinTheClientBudget) {
  start({"--client-buffer-bytes", "8MB"});
  uint32_t alice = registerClient("alice"), bob = registerClient("bob");
  for (uint32_t i = 1; i <= 16; ++i) send(alice, i, kMiB);  // 16 MiB queued
  std::this_thread::sleep_for(500ms);
  size_t before = testsupport::residentBytes(relay_->Pid());

  std::vector<std::unique_ptr<Receiver>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<Receiver>(port_, bob, /*slowReader=*/true, false));
    streams.back()->Header();
    if (i == 20) {
      for (uint32_t c = 17; c <= 24; ++c) send(alice, c, kMiB);  // 8 MiB more, parked
    }
  }
  std::this_thread::sleep_for(500ms);
  size_t after = testsupport::residentBytes(relay_->Pid());
  ASSERT_GT(before, 0u);
  double grownMiB = (static_cast<double>(after) - static_cast<double>(before)) / kMiB;
  std::cout << "resident memory: " << before / kMiB << " MiB before, " << after / kMiB
            << " MiB after 40 unread streams (+" << grownMiB << " MiB)\n";
  // 8 MiB of new messages (now queued) + the 8 MiB budget + a constant. AddressSanitizer
  // keeps freed memory in quarantine, so the figure means nothing there.
#ifndef ORV_SANITIZER_BUILD
  EXPECT_LT(grownMiB, 8 + 8 + 12);
#endif

  // The budget cut the last stream and kept every message.
  for (auto& s : streams) s->Cancel();
  Receiver drain(port_, bob, false);
  EXPECT_EQ(drain.TotalCount(), 24);
}

}  // namespace
