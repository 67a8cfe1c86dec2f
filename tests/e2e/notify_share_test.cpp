// Device tokens, push notifications through a fake broker, and the channel-sharing
// calls, over a real gRPC server on 127.0.0.1 with real clients.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bloc/broker.h"
#include "bloc/glob_cfg.h"
#include "orvane.grpc.pb.h"
#include "tests/support/fake_broker.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/timing.h"
#include "utilz/timer.h"

namespace {

using messaging::MessagingService;
using std::chrono::milliseconds;
using testsupport::FakeBroker;
using testsupport::kSlowdown;

// The fixture points the relay's notification client at an in-process FakeBroker. Each RPC helper
// uses a fresh ClientContext, records a non-OK gRPC status as a test failure and still returns the
// response, so a case can go on to check its fields.
class NotifyShareTest : public testsupport::RelayFixture {
 protected:
  void start(bloc::AppConfig opts) {
    // Each start sets a 32-character JWT secret and the loopback address and port of the broker,
    // whatever `opts` held for these fields.
    opts.JwtSecret = std::string(32, 'k');
    opts.NotifyHost = "127.0.0.1";
    opts.NotifyPort = broker.Port();
    RelayFixture::start(opts, {.configure =
                                   [] {
                                     bloc::Config.NoRegistryDump = true;
                                     // The configure hook asserts that ConnectNotificationService
                                     // returns false; the stopping hook closes that service again
                                     // when the relay stops.
                                     ASSERT_FALSE(bloc::ConnectNotificationService());
                                   },
                               .stopping = [] { bloc::CloseNotificationService(); }});
  }
  void TearDown() override {
    // The broker is released before the relay fixture tears down, so calls a test left stalled in
    // it are let go while the relay still runs.
    broker.Release();
    RelayFixture::TearDown();
  }

  // Registers `uuid` in "room" with notifications allowed and enabled.
  messaging::RegisterResponse registerClient(const std::string& uuid,
                                             const std::string& relayAlias = "") {
    return RelayFixture::registerClient({.uuid = uuid,
                                         .relayAlias = relayAlias,
                                         .notificationAllowed = true,
                                         .notificationEnabled = true});
  }
  messaging::ShareFCMTokenResponse shareToken(uint32_t user, const std::string& token) {
    grpc::ClientContext ctx;
    messaging::ShareFCMTokenRequest req;
    req.set_rly_user_id(user);
    req.set_fcm_token(token);
    messaging::ShareFCMTokenResponse resp;
    EXPECT_TRUE(stub_->ShareFCMToken(&ctx, req, &resp).ok());
    return resp;
  }
  // Returns the SendResponse error text; an empty string means the relay accepted the message.
  std::string send(uint32_t from, uint32_t channel) {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(channel);
    m.set_data("sealed");
    messaging::SendResponse resp;
    EXPECT_TRUE(stub_->SendMessage(&ctx, m, &resp).ok());
    return resp.error();
  }
  // `minutes` defaults to 0 and is passed unchanged as expiration_minutes; a negative value is
  // used below for an entry that has already expired.
  messaging::ShareChannelResponse shareChannel(const std::string& uuid, const std::string& data,
                                               int32_t options, int32_t minutes = 0) {
    grpc::ClientContext ctx;
    messaging::ShareChannelRequest req;
    req.set_uuid(uuid);
    req.set_data(data);
    req.set_options(options);
    req.set_expiration_minutes(minutes);
    messaging::ShareChannelResponse resp;
    EXPECT_TRUE(stub_->ShareChannel(&ctx, req, &resp).ok());
    return resp;
  }
  messaging::GetChannelResponse getChannel(const std::string& uuid) {
    grpc::ClientContext ctx;
    messaging::GetChannelRequest req;
    req.set_uuid(uuid);
    messaging::GetChannelResponse resp;
    EXPECT_TRUE(stub_->GetChannel(&ctx, req, &resp).ok());
    return resp;
  }

  FakeBroker broker;
};

TEST_F(NotifyShareTest, ShareFCMTokenAnswers) {
  start({});
  const uint32_t bob = registerClient("bob").relay_client_id();
  struct Case {
    const char* name;
    uint32_t user;
    std::string token;
    bool success;
    std::string error;
  };
  // The accepted case comes last, so the two refusals run before bob has any token stored.
  const Case cases[] = {
      {"empty token", bob, "", false, "empty FCM token"},
      {"unregistered client", 77, "t", false, "Internal Error, client not found, try reconnecting"},
      {"accepted", bob, "device-bob", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messaging::ShareFCMTokenResponse resp = shareToken(c.user, c.token);
    EXPECT_EQ(resp.success(), c.success);
    EXPECT_EQ(resp.error(), c.error);
  }
  // Registering bob again reports the status of the token accepted above.
  EXPECT_EQ(registerClient("bob").fcm_status(), messaging::FCM_VALID);
}

// The whole path: a queued message, the rate limit, the broker call with its
// credentials; then a broker failure, which the next registration reports once.
TEST_F(NotifyShareTest, OfflineClientIsNotifiedAndABrokerFailureIsReportedOnce) {
  start({});
  const uint32_t alice = registerClient("alice").relay_client_id();
  messaging::RegisterResponse bob = registerClient("bob", "Home");
  ASSERT_TRUE(shareToken(bob.relay_client_id(), "device-bob").success());
  ASSERT_EQ(send(alice, bob.channels(0)), "");
  // WaitFor blocks until the broker has seen at least one request or 5 s times kSlowdown passes,
  // then returns what it got.
  std::vector<FakeBroker::Request> got = broker.WaitFor(1, milliseconds(5000) * kSlowdown);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req.device_token(), "device-bob");
  EXPECT_EQ(got[0].req.title(), "Orvane");
  // The body is built from bob's relay alias "Home" and the single queued message.
  EXPECT_EQ(got[0].req.body(), "[ Home ] relay has 1 new message");
  EXPECT_EQ(got[0].req.channel(), "room");
  EXPECT_EQ(got[0].req.badge(), 1);
  std::string jwt;
  {
    // JwtToken is read under brokerCredMu, the lock the relay's credential fields are read under
    // here.
    std::lock_guard lock(bloc::brokerCredMu);
    jwt = bloc::Config.JwtToken;
  }
  // A missing metadata key yields "<absent>", so a failed expectation prints a readable value
  // instead of reading past end().
  auto meta = [&](const char* key) {
    auto it = got[0].metadata.find(key);
    return it == got[0].metadata.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(meta("relay-id"), "relay-default");
  EXPECT_EQ(meta("authorization"), "Bearer " + jwt);

  // From here on, every broker call fails with the reason "unregistered".
  broker.SetMode(FakeBroker::Mode::kFail, "unregistered");
  // An acknowledgement that empties the queue resets the rate limit: the next message
  // notifies at once.
  {
    grpc::ClientContext ctx;
    messaging::AckRequest ack;
    ack.set_rly_user_id(bob.relay_client_id());
    // last_seq 1 covers the one message queued so far; a cleared_count of 1 shows the queue is now
    // empty.
    ack.set_last_seq(1);
    messaging::AckResponse resp;
    ASSERT_TRUE(stub_->AckMessages(&ctx, ack, &resp).ok());
    ASSERT_EQ(resp.cleared_count(), 1u);
  }
  ASSERT_EQ(send(alice, bob.channels(0)), "");
  // The count of 2 includes the first, successful request.
  ASSERT_EQ(broker.WaitFor(2, milliseconds(5000) * kSlowdown).size(), 2u);
  // The broker failure is recorded by a worker; draining the workers first makes the registration
  // below see it.
  utilz::DrainWorkers();
  messaging::RegisterResponse again = registerClient("bob", "Home");
  EXPECT_EQ(again.fcm_status(), messaging::FCM_ERROR);
  EXPECT_FALSE(again.fcm_token_provided());
  // A third registration right after the FCM_ERROR one gets FCM_NONE, so the failure is reported
  // only once.
  EXPECT_EQ(registerClient("bob", "Home").fcm_status(), messaging::FCM_NONE) << "reported once";
}

TEST_F(NotifyShareTest, StalledBrokerDoesNotDelayRouting) {
  start({});
  // A 30 s broker deadline keeps the stalled calls from timing out while the test runs.
  bloc::intervals.brokerDeadline = std::chrono::seconds(30);
  bloc::intervals.notification = milliseconds(1);  // every message may notify
  // The workers see the new settings from here on (the calls below reach them through
  // gRPC, whose hand-overs the thread sanitizer cannot follow).
  utilz::DrainWorkers();
  broker.SetMode(FakeBroker::Mode::kStall);
  const uint32_t alice = registerClient("alice").relay_client_id();
  uint32_t room = 0;
  // Each of the 20 clients joins the same room with a token, so every message can queue a
  // notification for each of them.
  for (int i = 0; i < 20; ++i) {
    messaging::RegisterResponse r = registerClient("user" + std::to_string(i), "Home");
    room = r.channels(0);
    ASSERT_TRUE(shareToken(r.relay_client_id(), "device-" + std::to_string(i)).success());
  }
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 50; ++i) {
    const auto t = std::chrono::steady_clock::now();
    ASSERT_EQ(send(alice, room), "");
    // Only the slowest of the 50 sends is kept and checked below.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
  }
  // The stalled calls reach the broker on their own time; routing did not wait for them.
  EXPECT_GE(broker.WaitStalled(1, std::chrono::seconds(60)), 1);
  EXPECT_LT(slowest, milliseconds(500) * kSlowdown);
  // 50 messages for 20 recipients give up to 1000 candidate notifications, yet the pending work
  // stays within the default bound.
  EXPECT_LE(bloc::NotificationWork().pending, bloc::kDefaultNotifyMaxPending);
}

TEST_F(NotifyShareTest, GlobalShareOffRefusesBothCallsFirst) {
  start({});
  // The empty uuid and options 9 are both invalid, but the feature check answers first.
  EXPECT_EQ(shareChannel("", "d", 9).error(), "global share feature is not enabled");
  EXPECT_EQ(getChannel("").error(), "global share feature is not enabled");
}

TEST_F(NotifyShareTest, ShareChannelAndGetChannel) {
  // ShareMaxEntries of 3 caps the number of stored entries; the last part of the test fills it.
  start({.GlobalShare = true, .ShareMaxEntries = 3});
  const char* kOptionsText =
      "options must be 0 (default=single-use), 1 (single-use), or 2 (multi-use)";
  struct Case {
    const char* name;
    std::string uuid, data;
    int32_t options;
    std::string error;
  };
  const Case refused[] = {
      {"empty uuid", "", "d", 0, "uuid cannot be empty"},
      {"options 3", "u3", "d", 3, kOptionsText},
      {"options -1", "u-1", "d", -1, kOptionsText},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    messaging::ShareChannelResponse resp = shareChannel(c.uuid, c.data, c.options);
    EXPECT_FALSE(resp.success());
    EXPECT_EQ(resp.error(), c.error);
    // The empty uuid is skipped here because GetChannel refuses it with its own error, checked
    // right after the loop.
    if (!c.uuid.empty()) {
      EXPECT_EQ(getChannel(c.uuid).error(), "channel data not found or expired") << "not stored";
    }
  }
  EXPECT_EQ(getChannel("").error(), "uuid cannot be empty");

  // Options 0 is single-use: the first fetch returns the data and removes it, so the second finds
  // nothing and returns empty data.
  ASSERT_TRUE(shareChannel("once", "blob", 0).success());
  messaging::GetChannelResponse first = getChannel("once");
  EXPECT_TRUE(first.success());
  EXPECT_EQ(first.data(), "blob");
  messaging::GetChannelResponse second = getChannel("once");
  EXPECT_FALSE(second.success());
  EXPECT_EQ(second.error(), "channel data not found or expired");
  EXPECT_TRUE(second.data().empty());

  // Options 2 is multi-use, so the same entry answers two fetches.
  ASSERT_TRUE(shareChannel("many", "blob", 2).success());
  EXPECT_EQ(getChannel("many").data(), "blob");
  EXPECT_EQ(getChannel("many").data(), "blob");

  // An entry with empty data is accepted but reported on fetch as not found.
  ASSERT_TRUE(shareChannel("empty", "", 2).success());
  EXPECT_EQ(getChannel("empty").error(), "channel data not found or expired");

  // With -1 minutes the entry is already expired when it is fetched.
  ASSERT_TRUE(shareChannel("gone", "x", 2, -1).success());
  EXPECT_EQ(getChannel("gone").error(), "channel data not found or expired");

  // "many" and "empty" are held; a third entry fills the store, a fourth is refused.
  ASSERT_TRUE(shareChannel("third", "x", 1).success());
  messaging::ShareChannelResponse full = shareChannel("fourth", "x", 1);
  EXPECT_FALSE(full.success());
  EXPECT_EQ(full.error(), "global share storage full");
  EXPECT_EQ(getChannel("third").data(), "x");
  // "third" was single-use (options 1), so the fetch above removed it, and the store is back to
  // two entries.
  EXPECT_TRUE(shareChannel("fourth", "x", 1).success()) << "the fetch made room";
}

}  // namespace
