// Push notifications through the built orv-relay binary and a fake broker: the start
// wiring and the shutdown clean-up. Memory under a broker that stalls is a soak of its
// own (bench/relay_broker_soak.cpp).
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "orvane.grpc.pb.h"
#include "tests/support/fake_broker.h"
#include "tests/support/notify_client.h"
#include "tests/support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::brokerFlags;
using testsupport::FakeBroker;
using testsupport::startRelay;
using Client = testsupport::NotifyClient;

TEST(NotifyProcessTest, StartConnectsTheBrokerAndShutdownClosesIt) {
  FakeBroker broker;
  int port = 0;
  auto relay = startRelay(&port, brokerFlags(broker));
  ASSERT_TRUE(relay);
  Client c(port);
  auto [alice, room] = c.Register("alice", "");
  auto [bob, bobRoom] = c.Register("bob", "Home");
  ASSERT_TRUE(c.ShareToken(bob, "device-bob"));
  ASSERT_EQ(c.Send(alice, room), "");
  std::vector<FakeBroker::Request> got = broker.WaitFor(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req.body(), "[ Home ] relay has 1 new message");
  EXPECT_EQ(got[0].metadata.count("authorization"), 1u);

  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(15s), 0);
  const std::string out = relay->Out();
  EXPECT_THAT(out, ::testing::HasSubstr("[P][NotifyService] Configured for notification service "
                                        "at 127.0.0.1:" +
                                        broker.Port() + "\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[P][SHUTDOWN] Notification service connection closed\n"
                                        "[P][SHUTDOWN] Bloc cleanup complete\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(std::string(32, 'k'))));
}

// SIGTERM while broker calls hang, more notification work waits behind them and every
// kind of timer is armed (notification timers, both cleanup tickers): the relay
// cancels the calls instead of waiting out their deadline, keeps the device tokens,
// joins its threads and exits 0. Under ThreadSanitizer this is the test that no thread
// of the relay outlives the globals it reads (the fixture fails on any report).
TEST(NotifyProcessTest, StopWhileBrokerCallsHangAndTimersAreArmed) {
  FakeBroker broker;
  int port = 0;
  auto relay = startRelay(
      &port, brokerFlags(broker, {"--debug", "--no-registry-dump", "--global-share"}));
  ASSERT_TRUE(relay);
  Client c(port);
  auto [alice, room] = c.Register("alice", "");
  std::vector<uint32_t> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(c.Register("w" + std::to_string(i), "Home").first);
    ASSERT_TRUE(c.ShareToken(waiting.back(), "device-w" + std::to_string(i)));
  }
  // One notification each, answered; the next message inside the interval arms a timer.
  ASSERT_EQ(c.Send(alice, room), "");
  ASSERT_EQ(broker.WaitFor(waiting.size(), 60s).size(), waiting.size());
  ASSERT_EQ(c.Send(alice, room), "");
  for (uint32_t id : waiting) {
    ASSERT_TRUE(relay->WaitForOutput(
        "Setting generic notification timer for user " + std::to_string(id) + " ", 60s));
  }

  // Clients that were never notified: their first notification hangs in the broker.
  broker.SetMode(FakeBroker::Mode::kStall);
  for (int i = 0; i < 4; ++i) {
    const uint32_t id = c.Register("h" + std::to_string(i), "Home").first;
    ASSERT_TRUE(c.ShareToken(id, "device-h" + std::to_string(i)));
  }
  ASSERT_EQ(c.Send(alice, room), "");
  ASSERT_GE(broker.WaitStalled(2, 60s), 2);

  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(60s), 0);
  const std::string out = relay->Out();
  EXPECT_THAT(out, ::testing::HasSubstr("[P][SHUTDOWN] Cancelled 3 generic notification timers"));
  EXPECT_THAT(out, ::testing::HasSubstr("cancelled at shutdown\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Notification timeout")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Failed to send notification")));
  EXPECT_THAT(out, ::testing::HasSubstr("[P][SHUTDOWN] Server shutdown complete\n"));
}

}  // namespace
