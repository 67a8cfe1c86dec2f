// The relay with a store, as a machine breaks it: killed with SIGKILL at random moments
// while senders, slow and reconnecting readers and acknowledgers run, then started
// again on the same store. Also the store's refusals as an operator meets them.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "orvane.grpc.pb.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"
#include "tests/support/timing.h"

namespace {

namespace fs = std::filesystem;
using messaging::MessagingService;
using testsupport::channelTo;
using testsupport::kSlowdown;
using testsupport::Receiver;
using namespace std::chrono_literals;

class DurableE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(),
                 {"-t", testsupport::kRelayToken, "--no-registry-dump", "--store", store_});
    relay_ = testsupport::startRelay(&port_, flags);
    ASSERT_NE(relay_, nullptr);
    stub_ = MessagingService::NewStub(channelTo(port_, false));
  }

  // Registers `uuid` in the room; its ID, and the room's ID in `channel`.
  uint32_t registerClient(const std::string& uuid, uint32_t* channel = nullptr) {
    messaging::RegisterResponse resp = testsupport::registerClient(
        stub_.get(), {.uuid = uuid,
                      .channels = {"room-uuid"},
                      .token = testsupport::kRelayToken,
                      .tokenIn = testsupport::TokenIn::kAdminHeader});
    if (channel) *channel = testsupport::firstChannel(resp);
    return resp.relay_client_id();
  }

  // Sends one message to the room; true when the relay answered OK.
  static bool send(MessagingService::Stub* stub, uint32_t from, uint32_t counter,
                   uint32_t channel, size_t bytes = 64) {
    return testsupport::trySend(stub, from, channel, counter, std::string(bytes, 'd'));
  }

  // The count the acknowledgement cleared; -1 when the call failed (the relay died).
  int ack(uint32_t client, uint64_t seq) {
    return testsupport::tryAck(stub_.get(), client, seq);
  }

  const testsupport::ScratchDir dir_{"orv-durable"};
  const std::string store_ = (dir_ / "state" / "relay.db").string();
  int port_ = 0;
  std::unique_ptr<testsupport::RelayProcess> relay_;
  std::unique_ptr<MessagingService::Stub> stub_;
};

// Rounds of: senders and a reconnecting, slow, acknowledging reader run; SIGKILL at a
// random moment; restart on the same store; every offline recipient drains its backlog.
// The ledger: every message answered OK reaches every offline recipient (numbered, in
// order), no recipient sees one number for two messages, IDs survive every restart.
TEST_F(DurableE2E, KilledAtRandomMomentsLosesNothingItAnsweredFor) {
  const int kRounds = 6;
  std::mt19937 rng(20261215);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> names = {"sender-a", "sender-b", "offline-1", "offline-2",
                                          "reader"};
  std::map<std::string, uint32_t> ids;
  for (const auto& n : names) ids[n] = registerClient(n);
  uint32_t channel = 0;
  registerClient("reader", &channel);
  ASSERT_NE(channel, 0u);

  // Per offline recipient: (sender, counter) answered OK and not yet received.
  std::map<uint32_t, std::set<std::pair<uint32_t, uint32_t>>> owed;
  // Per recipient: which message each number carried.
  std::map<uint32_t, std::map<uint64_t, std::pair<uint32_t, uint32_t>>> numbers;
  auto record = [&](uint32_t rcpt, const std::vector<Receiver::Got>& got) {
    for (const auto& g : got) {
      owed[rcpt].erase({g.sender, g.counter});
      if (g.seq == 0) continue;
      auto [it, fresh] = numbers[rcpt].emplace(g.seq, std::pair{g.sender, g.counter});
      EXPECT_TRUE(fresh || it->second == std::pair(g.sender, g.counter))
          << "client " << rcpt << " got number " << g.seq << " for two messages";
    }
  };
  uint32_t counter[2] = {0, 0};
  const uint32_t offline[] = {ids["offline-1"], ids["offline-2"]};

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::mutex ledgerMu;
    std::vector<std::thread> senders;
    for (int k = 0; k < 2; ++k) {
      senders.emplace_back([&, k] {
        auto stub = MessagingService::NewStub(channelTo(port_, false));
        uint32_t from = ids[k == 0 ? "sender-a" : "sender-b"];
        while (!stop) {
          uint32_t c;
          {
            std::lock_guard lock(ledgerMu);
            c = ++counter[k];
          }
          if (!send(stub.get(), from, c, channel)) break;  // the relay died
          std::lock_guard lock(ledgerMu);
          for (uint32_t r : offline) owed[r].insert({from, c});
        }
      });
    }
    // The reader: slow streams that reconnect while the older one lives, acknowledging
    // the highest number it has seen.
    std::thread reader([&] {
      std::mt19937 local(round);
      std::unique_ptr<Receiver> older;
      while (!stop) {
        auto r = std::make_unique<Receiver>(port_, ids["reader"], /*slowReader=*/local() % 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + local() % 60));
        auto got = r->Messages();
        uint64_t top = testsupport::maxSeq(got);
        {
          std::lock_guard lock(ledgerMu);
          record(ids["reader"], got);
        }
        if (top > 0) ack(ids["reader"], top);
        older = std::move(r);  // the next one supersedes it while it still lives
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 400) * kSlowdown);
    relay_->Signal(SIGKILL);
    ASSERT_TRUE(relay_->Wait(10s * kSlowdown, 128 + SIGKILL).has_value());
    stop = true;
    for (auto& t : senders) t.join();
    reader.join();

    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& n : names) {
      EXPECT_EQ(registerClient(n), ids[n]) << n << " got a new ID after the restart";
    }
    // The offline recipients read their whole backlog and acknowledge it.
    for (uint32_t r : offline) {
      Receiver rx(port_, r, /*slowReader=*/false);
      int total = rx.TotalCount();
      ASSERT_GE(total, 0);
      auto got = rx.WaitFor(static_cast<size_t>(total));
      ASSERT_EQ(got.size(), static_cast<size_t>(total));
      testsupport::expectStreamOrder(got);
      record(r, got);
      EXPECT_THAT(owed[r], ::testing::IsEmpty()) << "answered OK, never delivered to " << r;
      if (!got.empty()) {
        EXPECT_EQ(ack(r, got.back().seq), static_cast<int>(got.size()));
      }
      owed[r].clear();
    }
    if (HasFatalFailure()) return;
  }
}

// What an operator meets: a store another relay holds, and a damaged one.
TEST_F(DurableE2E, UnusableStoresStopTheStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  uint32_t a = registerClient("a");
  uint32_t b = registerClient("b");
  (void)b;

  // A second relay on the same store refuses to start, and the first keeps serving.
  {
    int port = testsupport::freePort();
    testsupport::RelayProcess second({"start", "--insecure", "-s", "127.0.0.1", "-p",
                                      std::to_string(port), "-t", testsupport::kRelayToken,
                                      "--store", store_},
                                     {});
    auto status = second.Wait(10s * kSlowdown, 1);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.Out().find("in use by another process"), std::string::npos) << second.Out();
  }
  EXPECT_EQ(registerClient("a"), a);
  relay_->Signal(SIGTERM);
  ASSERT_EQ(relay_->Wait(15s * kSlowdown), 0);

  // A damaged store: a clear error, status 1, and the file is left as it was.
  const std::string damaged = (dir_ / "damaged.db").string();
  {
    std::ofstream f(damaged, std::ios::binary);
    f << "SQLite format 3" << '\0' << std::string(500, '\x55');
  }
  const auto before = testsupport::slurp(damaged);
  {
    testsupport::RelayProcess bad({"start", "--insecure", "-s", "127.0.0.1", "-p",
                                   std::to_string(testsupport::freePort()), "-t",
                                   testsupport::kRelayToken, "--store", damaged},
                                  {});
    auto status = bad.Wait(10s * kSlowdown, 1);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(bad.Out().find("Failed to "), std::string::npos) << bad.Out();
    EXPECT_EQ(bad.Out().find("Server starting on"), std::string::npos);
  }
  EXPECT_EQ(testsupport::slurp(damaged), before);
}

// A full disk, as a file-size limit on the running relay: a send that does not fit is
// answered with an error and leaves nothing behind, streams and acknowledgements go on,
// and once space returns the relay takes messages again and keeps them over a restart.
TEST_F(DurableE2E, AFullDiskRefusesSendsKeepsServingAndRecovers) {
  // Past the limit a write fails with EFBIG instead of raising SIGXFSZ; the relay inherits
  // the ignored signal.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // At debug level the relay logs each stream's end; the last send waits for b's.
  ASSERT_NO_FATAL_FAILURE(start({"--debug"}));
  ::signal(SIGXFSZ, oldHandler);
  uint32_t a = registerClient("a");
  uint32_t b = registerClient("b");
  uint32_t channel = 0;
  registerClient("a", &channel);
  ASSERT_NE(channel, 0u);
  for (uint32_t c = 1; c <= 3; ++c) ASSERT_TRUE(send(stub_.get(), a, c, channel));

  auto size = [](const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? uintmax_t{0} : n;
  };
  const rlim_t limit = std::max(size(store_), size(store_ + "-wal")) + 64 * 1024;
  rlimit full{limit, RLIM_INFINITY};  // the hard limit stays, so it can be raised again
  ASSERT_EQ(::prlimit(relay_->Pid(), RLIMIT_FSIZE, &full, nullptr), 0);

  // A message far past the limit is refused whole, with the store's error in the answer.
  {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(a);
    m.set_to_rly_chan_id(channel);
    m.set_sender_counter(4);
    m.set_data(std::string(1 << 20, 'x'));
    messaging::SendResponse resp;
    ASSERT_TRUE(stub_->SendMessage(&ctx, m, &resp).ok());
    EXPECT_EQ(resp.error(), "relay storage unavailable, try again");
  }
  // Streams and acknowledgements go on: b reads what was stored before and clears it.
  {
    Receiver rx(port_, b, /*slowReader=*/false);
    auto got = rx.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back().counter, 3u) << "the refused message reached a stream";
    EXPECT_EQ(ack(b, got.back().seq), 3);
  }
  EXPECT_TRUE(relay_->Running());
  // b's cancel reaches the relay some time after the client has let go of the stream.
  // Until the relay has ended it there, a message for b is written live to it: unnumbered,
  // best effort, never stored, and lost with the kill below. Offline, b gets it queued,
  // and the answer waits for the store.
  ASSERT_TRUE(relay_->WaitForOutput("Ending message stream for client: " + std::to_string(b) + "\n",
                                    10s * kSlowdown))
      << relay_->Out();

  // Space returns: the same message is taken and survives a restart.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(relay_->Pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  ASSERT_TRUE(send(stub_.get(), a, 5, channel, 1 << 20));
  relay_->Signal(SIGKILL);
  ASSERT_TRUE(relay_->Wait(10s * kSlowdown, 128 + SIGKILL).has_value());
  ASSERT_NO_FATAL_FAILURE(start());
  Receiver rx(port_, b, /*slowReader=*/false);
  ASSERT_EQ(rx.TotalCount(), 1);
  auto got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].counter, 5u);
}

// A snapshot the relay could not import is kept as it was, and a store that already holds
// state is not overwritten by a snapshot.
TEST_F(DurableE2E, SnapshotsNeverOverwriteWhatCouldNotBeRead) {
  const std::string base = (dir_ / "snap").string();
  {
    std::ofstream f(base + ".pb", std::ios::binary);
    f << "\x0a\xff\xff\xff not a snapshot";
  }
  const std::string before = testsupport::slurp(base + ".pb");
  ASSERT_NO_FATAL_FAILURE(start({"--ie", base}));
  EXPECT_NE(relay_->Out().find("Failed to import state"), std::string::npos) << relay_->Out();
  uint32_t a = registerClient("a");
  relay_->Signal(SIGTERM);
  ASSERT_EQ(relay_->Wait(15s * kSlowdown), 0);
  EXPECT_EQ(testsupport::slurp(base + ".pb"), before) << "the unreadable snapshot was replaced";
  EXPECT_NE(relay_->Out().find("State export to " + base + " disabled"), std::string::npos);

  // A good snapshot beside a store that already holds state: the store wins.
  const std::string other = (dir_ / "other").string();
  ASSERT_NO_FATAL_FAILURE(start({"--persist-state", other}));
  registerClient("b");
  registerClient("c");
  relay_->Signal(SIGTERM);
  ASSERT_EQ(relay_->Wait(15s * kSlowdown), 0);
  ASSERT_TRUE(fs::exists(other + ".pb"));
  ASSERT_NO_FATAL_FAILURE(start({"--import-state", other}));
  EXPECT_NE(relay_->Out().find("snapshot import skipped"), std::string::npos) << relay_->Out();
  EXPECT_EQ(registerClient("a"), a);
}

}  // namespace
