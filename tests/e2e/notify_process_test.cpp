// Push notifications through the built orv-relay binary and a fake broker: the start
// wiring, the shutdown clean-up, and memory under a broker that stalls.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "orvane.grpc.pb.h"
#include "tests/support/fake_broker.h"
#include "tests/support/relay_process.h"

namespace {

using messaging::MessagingService;
using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::kRelayToken;
using testsupport::startRelay;

class Client {
 public:
  explicit Client(int port)
      : stub_(MessagingService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()))) {}

  // Registers `uuid` in channel "room"; returns (client ID, channel ID).
  std::pair<uint32_t, uint32_t> Register(const std::string& uuid, const std::string& alias) {
    grpc::ClientContext ctx;
    messaging::RegisterRequest req;
    req.set_user_uuid(uuid);
    req.set_auth_token(kRelayToken);
    req.set_relay_alias(alias);
    auto* sub = req.add_channel_subscriptions();
    sub->set_uuid("room");
    sub->mutable_admin_metadata()->set_notification_allowed(true);
    sub->mutable_user_metadata()->set_notification_enabled(true);
    messaging::RegisterResponse resp;
    EXPECT_TRUE(stub_->RegisterClient(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.channels_size(), 1);
    return {resp.relay_client_id(), resp.channels_size() ? resp.channels(0) : 0};
  }
  bool ShareToken(uint32_t user, const std::string& token) {
    grpc::ClientContext ctx;
    messaging::ShareFCMTokenRequest req;
    req.set_rly_user_id(user);
    req.set_fcm_token(token);
    messaging::ShareFCMTokenResponse resp;
    return stub_->ShareFCMToken(&ctx, req, &resp).ok() && resp.success();
  }
  std::string Send(uint32_t from, uint32_t channel) {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(channel);
    m.set_data(std::string(256, 'x'));
    messaging::SendResponse resp;
    grpc::Status st = stub_->SendMessage(&ctx, m, &resp);
    return st.ok() ? resp.error() : "status: " + st.error_message();
  }
  void Ack(uint32_t user, uint64_t lastSeq) {
    grpc::ClientContext ctx;
    messaging::AckRequest req;
    req.set_rly_user_id(user);
    req.set_last_seq(lastSeq);
    messaging::AckResponse resp;
    EXPECT_TRUE(stub_->AckMessages(&ctx, req, &resp).ok());
  }

 private:
  std::unique_ptr<MessagingService::Stub> stub_;
};

std::vector<std::string> brokerFlags(const FakeBroker& broker, std::vector<std::string> more = {}) {
  std::vector<std::string> flags = {"-t",           kRelayToken,         "--notify-host",
                                    "127.0.0.1",    "--notify-port",     broker.Port(),
                                    "--jwt-secret", std::string(32, 'k')};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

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

// Clients come and go (acknowledge, hand their token in again) while messages keep
// flowing and the broker answers nothing: the relay's memory stays flat and sending
// keeps its pace.
TEST(NotifyProcessTest, StalledBrokerKeepsMemoryFlat) {
  FakeBroker broker;
  broker.SetMode(FakeBroker::Mode::kStall);
  int port = 0;
  auto relay = startRelay(&port, brokerFlags(broker, {"--notify-max-pending", "200"}));
  ASSERT_TRUE(relay);
  Client c(port);
  auto [alice, room] = c.Register("alice", "");
  std::vector<uint32_t> members;
  for (int i = 0; i < 40; ++i) {
    members.push_back(c.Register("m" + std::to_string(i), "Home").first);
    ASSERT_TRUE(c.ShareToken(members.back(), "device-" + std::to_string(i)));
  }
  const auto start = std::chrono::steady_clock::now();
  auto nextChurn = start;
  size_t warm = 0, peak = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  uint64_t sent = 0;  // every member numbers each message: its last number
  while (std::chrono::steady_clock::now() - start < 20s) {
    const auto t = std::chrono::steady_clock::now();
    ASSERT_EQ(c.Send(alice, room), "");
    ++sent;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    if (t >= nextChurn) {
      for (size_t i = 0; i < members.size(); ++i) {
        c.Ack(members[i], sent);
        c.ShareToken(members[i], "device-" + std::to_string(i));
      }
      nextChurn += 1s;
      const size_t rss = testsupport::residentBytes(relay->Pid());
      if (t - start >= 5s && warm == 0) warm = rss;
      peak = std::max(peak, rss);
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(warm, 0u);
  std::printf("relay resident memory: %zu KiB after 5 s, at most %zu KiB over 20 s\n", warm >> 10,
              peak >> 10);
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
