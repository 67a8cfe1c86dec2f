// The built relay against a notification broker that never answers, for a while: clients
// come and go (acknowledge, hand their token in again) while messages keep flowing. Checks
// that the relay's resident memory stays flat (at most 16 MiB above its level after 5 s)
// and that sending keeps its pace (no send over 1 s), and prints both figures.
//
//   ./build/bench/relay_broker_soak [seconds=20] [members=40]
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_broker.h"
#include "tests/support/notify_client.h"
#include "tests/support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;

int seconds = 20;
int members = 40;

TEST(RelayBrokerSoak, StalledBrokerKeepsMemoryFlat) {
  FakeBroker broker;
  broker.SetMode(FakeBroker::Mode::kStall);
  int port = 0;
  auto relay = testsupport::startRelay(
      &port, testsupport::brokerFlags(broker, {"--notify-max-pending", "200"}));
  ASSERT_TRUE(relay);
  testsupport::NotifyClient c(port);
  auto [alice, room] = c.Register("alice", "");
  std::vector<uint32_t> ids;
  for (int i = 0; i < members; ++i) {
    ids.push_back(c.Register("m" + std::to_string(i), "Home").first);
    ASSERT_TRUE(c.ShareToken(ids.back(), "device-" + std::to_string(i)));
  }
  const auto start = std::chrono::steady_clock::now();
  auto nextChurn = start;
  size_t warm = 0, peak = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  uint64_t sent = 0;  // every member numbers each message: its last number
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    const auto t = std::chrono::steady_clock::now();
    ASSERT_EQ(c.Send(alice, room), "");
    ++sent;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    if (t >= nextChurn) {
      for (size_t i = 0; i < ids.size(); ++i) {
        c.Ack(ids[i], sent);
        c.ShareToken(ids[i], "device-" + std::to_string(i));
      }
      nextChurn += 1s;
      const size_t rss = testsupport::residentBytes(relay->Pid());
      if (t - start >= 5s && warm == 0) warm = rss;
      peak = std::max(peak, rss);
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(warm, 0u);
  std::printf(
      "relay resident memory: %zu KiB after 5 s, at most %zu KiB over %d s; %llu messages, "
      "slowest send %.1f ms\n",
      warm >> 10, peak >> 10, seconds, static_cast<unsigned long long>(sent),
      std::chrono::duration<double, std::milli>(slowest).count());
  // AddressSanitizer keeps freed memory in quarantine: the bound means nothing there.
#ifndef ORV_SANITIZER_BUILD
  EXPECT_LT(peak, warm + (16u << 20)) << "warm " << warm << " peak " << peak;
#endif
  EXPECT_LT(slowest, 1s);
  broker.Release();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(15s), 0);
  EXPECT_THAT(relay->Out(), ::testing::HasSubstr("[E][Notify] Notification work queue full"));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) seconds = std::stoi(argv[1]);
  if (argc > 2) members = std::stoi(argv[2]);
  return RUN_ALL_TESTS();
}
