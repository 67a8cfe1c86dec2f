/*
 * Tests the broker client against a FakeBroker on a local port. They cover: connecting only with
 * host, port and secret; the signed token's header and claims; renewal only past a strict 24-hour
 * age; the relay-id and bearer metadata on each send; clearing the device token on each failure
 * kind; and shutdown cancelling held calls. SetUp gives every test a fresh Init aimed at the
 * fake's port. TearDown releases the fake first, then closes the service, so DrainWorkers does not
 * wait on calls the fake still holds. Tests that stall the fake shorten or lengthen
 * intervals.brokerDeadline before any send, to control how long a held call can last.
 */
#include "bloc/broker.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/base64url.h"
#include "bloc/actions.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/notify.h"
#include "tests/support/capture.h"
#include "tests/support/fake_broker.h"
#include "tests/support/timing.h"
#include "utilz/logz.h"
#include "utilz/timer.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::FakeBroker;
using testsupport::kSlowdown;
using testsupport::StdoutCapture;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// These two secrets sit either side of the accepted length: signing with the 31-byte one fails
// with "JWT secret must be at least 32 bytes", and the 32-byte one signs.
const std::string kSecret32(32, 's');
const std::string kSecret31(31, 's');

// Returns the JSON in the index-th dot-separated part of a JWT. Example: for "h.c.s" and index 1,
// the loop moves start to 2, end becomes 3, and "c" is base64url-decoded and parsed. For the last
// part, find returns npos and substr takes the rest. ordered_json keeps the key order, so the
// claim order can be checked.
nlohmann::ordered_json segment(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  auto decoded = auth::Base64URLDecode(token.substr(start, end - start));
  EXPECT_TRUE(decoded.ok());
  return nlohmann::ordered_json::parse(decoded.value());
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State is reset before Init so no client, push sender or credentials from an earlier test
    // survive; the capture only keeps Init's output off the test log.
    ResetForTest();
    StdoutCapture quiet;
    Init({.JwtSecret = kSecret32,
          .NotifyHost = "127.0.0.1",
          .NotifyPort = fake.Port(),
          .Debug = true});
    // A fixed relay ID, set after Init, is what the relay-id header and the relay_id claim are
    // compared against.
    Config.RelayID = "relay-0123456789abcdef";
    Config.NoRegistryDump = true;
  }
  void TearDown() override {
    // Releasing the fake before closing and draining keeps a stalled call from holding the drain
    // open.
    fake.Release();
    CloseNotificationService();
    utilz::DrainWorkers();
    ResetForTest();
  }

  // An offline member of channel "room" with a device token, and a sender.
  SomebodyPtr offlineWithToken(const std::string& uuid, const std::string& relayAlias) {
    ClientHelloTrusted("sender", "", "", {"room"}, {}, {{true, ""}});
    SomebodyPtr s = ClientHelloTrusted(uuid, "", relayAlias, {"room"}, {}, {{true, ""}});
    s->SetDeviceToken("device-" + uuid);
    return s;
  }
  void sendToRoom() {
    Message m;
    // The first listed room member is the sender; SendMessageToChannel returns an empty string on
    // success.
    m.FromRlyUserId = GetChannelByUUID("room")->Members().front();
    m.ToRlyChanId = GetChannelByUUID("room")->ID;
    m.Data = std::make_shared<const std::string>("x");
    ASSERT_EQ(SendMessageToChannel(&m), "");
  }
  static std::string header(const FakeBroker::Request& r, const std::string& key) {
    // "<absent>" makes a missing header show as a readable mismatch rather than an empty string.
    auto it = r.metadata.find(key);
    return it == r.metadata.end() ? "<absent>" : it->second;
  }

  FakeBroker fake;
};

TEST_F(BrokerTest, ConnectingNeedsHostPortAndSecret) {
  struct Case {
    const char* name;
    std::string host, port, secret;
  };
  // Each case empties exactly one of the three settings, and each must give the same error, a
  // single log line, and no client or push sender.
  const Case cases[] = {
      {"port empty", "127.0.0.1", "", kSecret32},
      {"host empty", "", "1", kSecret32},
      {"secret empty", "127.0.0.1", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config.NotifyHost = c.host;
    Config.NotifyPort = c.port;
    Config.JwtSecret = c.secret;
    StdoutCapture out;
    utilz::Error err = ConnectNotificationService();
    EXPECT_EQ(err.message(), "notification service disabled, not configured");
    EXPECT_THAT(out.Lines(),
                ElementsAre("[P][NotifyService] Notification service disabled, not configured"));
    EXPECT_FALSE(NotificationClientPresent());
    EXPECT_FALSE(PushSenderPresent());
  }
}

TEST_F(BrokerTest, ConnectSignsATokenAndShutdownClosesTheConnection) {
  {
    StdoutCapture out;
    // Connecting signs the first token at once, hence the debug line ahead of the configured line.
    ASSERT_FALSE(ConnectNotificationService());
    EXPECT_THAT(out.Lines(),
                ElementsAre("[D][Init] Generated new JWT token for notification service",
                            "[P][NotifyService] Configured for notification service at "
                            "127.0.0.1:" +
                                fake.Port()));
  }
  EXPECT_TRUE(NotificationClientPresent());
  EXPECT_TRUE(PushSenderPresent());
  std::string token;
  {
    // The credentials are read under brokerCredMu, the lock the header requires for them.
    std::lock_guard lock(brokerCredMu);
    token = Config.JwtToken;
    ASSERT_TRUE(Config.AuthContext.has_value());
    EXPECT_EQ(*Config.AuthContext, (CallMetadata{{"relay-id", "relay-0123456789abcdef"},
                                                 {"authorization", "Bearer " + token}}));
  }
  EXPECT_EQ(segment(token, 0).dump(), R"({"alg":"HS256","typ":"JWT"})");
  nlohmann::ordered_json claims = segment(token, 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : claims.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("relay_id", "permissions", "iss", "exp", "nbf", "iat"));
  EXPECT_EQ(claims["relay_id"], "relay-0123456789abcdef");
  EXPECT_EQ(claims["permissions"], nlohmann::json::array({"send_notification", "get_token"}));
  EXPECT_EQ(claims["iss"], "orv-notify-broker");
  EXPECT_EQ(claims["nbf"], claims["iat"]);
  // 86400 seconds is kBrokerTokenValidity, 24 hours, so exp is exactly one validity period after
  // iat.
  EXPECT_EQ(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>() + 86400);

  // Shutdown reaches CloseNotificationService only through this hook.
  SetShutdownHooks({.closeBroker = CloseNotificationService});
  StdoutCapture out;
  Shutdown();
  EXPECT_THAT(out.Lines(), ElementsAre("[P][SHUTDOWN] Cleaning up bloc resources",
                                       "[P][SHUTDOWN] Notification service connection closed",
                                       "[P][SHUTDOWN] Bloc cleanup complete"));
  EXPECT_FALSE(NotificationClientPresent());
  EXPECT_FALSE(PushSenderPresent());
}

// Shutdown while the broker holds calls and more notification work waits: the waiting
// work is dropped, the held calls return at once (not at their deadline) and are not
// taken for the broker's refusal, and nothing calls the broker afterwards.
TEST_F(BrokerTest, ShutdownCancelsHeldCallsAndDropsWaitingWork) {
  // With a 60-second deadline, calls that ran to their deadline would overrun the 30-second wait
  // below, so finishing in time shows they were cancelled.
  intervals.brokerDeadline = std::chrono::seconds(60);
  fake.SetMode(FakeBroker::Mode::kStall);
  std::vector<SomebodyPtr> users;
  for (int i = 0; i < 4; ++i) users.push_back(offlineWithToken("u" + std::to_string(i), "Home"));
  {
    StdoutCapture quiet;
    ASSERT_FALSE(ConnectNotificationService());
  }
  utilz::DrainWorkers();  // the workers see the settings above
  StdoutCapture out;
  sendToRoom();
  // Half the workers end up held by the stalled fake; the other users' attempts are left waiting.
  // Example: with 4 workers, 2 calls are held and 2 of the 4 attempts wait, and Shutdown must
  // report dropping 2.
  const int held = fake.WaitStalled(static_cast<int>(utilz::WorkerCount() / 2), 60s);
  ASSERT_EQ(held, static_cast<int>(utilz::WorkerCount() / 2));
  const int waiting = static_cast<int>(users.size()) - held;

  SetShutdownHooks({.closeBroker = CloseNotificationService});
  const auto started = std::chrono::steady_clock::now();
  Shutdown();
  // Draining runs on its own thread so a stuck drain fails the assertion instead of hanging the
  // test.
  auto drained = std::async(std::launch::async, [] { utilz::DrainWorkers(); });
  ASSERT_EQ(drained.wait_for(30s), std::future_status::ready) << "held calls outlived Shutdown";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(NotificationWork().pending, 0);
  const std::string text = out.Take();
  EXPECT_THAT(text, HasSubstr(fmt::format("[P][SHUTDOWN] Dropped {} waiting notification "
                                          "attempts\n",
                                          waiting)));
  EXPECT_THAT(text, HasSubstr("cancelled at shutdown"));
  EXPECT_THAT(text, Not(HasSubstr("Failed to send notification")));
  for (const SomebodyPtr& u : users) {
    // A cancelled call keeps the device token and leaves fcmTokenError unset.
    EXPECT_EQ(u->Settings().fcmToken, "device-" + u->SUID) << "a cancelled call is no refusal";
    EXPECT_FALSE(u->Settings().fcmTokenError);
  }
  // A message sent after Shutdown must add no request to the fake.
  const size_t calls = fake.Requests().size();
  sendToRoom();
  utilz::DrainWorkers();
  EXPECT_EQ(fake.Requests().size(), calls) << "no broker call after Shutdown";
}

TEST_F(BrokerTest, TokenIsRenewedOnlyWhenOlderThanADay) {
  const Clock::time_point t0 = Clock::now();
  StdoutCapture quiet;
  ASSERT_FALSE(checkAndRefreshJwtToken(t0));
  std::string first;
  {
    std::lock_guard lock(brokerCredMu);
    first = Config.JwtToken;
  }
  struct Case {
    const char* name;
    Clock::duration age;
    bool renewed;
  };
  // An age of exactly 24 hours passes the `<=` check and keeps the token; one second more signs a
  // new one and moves LastJwtTokenTime. Both cases measure from t0, because the first leaves
  // LastJwtTokenTime there.
  const Case cases[] = {
      {"exactly 24 hours", std::chrono::hours(24), false},
      {"a moment older", std::chrono::hours(24) + std::chrono::seconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(checkAndRefreshJwtToken(t0 + c.age));
    std::lock_guard lock(brokerCredMu);
    EXPECT_EQ(Config.JwtToken != first, c.renewed);
    EXPECT_EQ(Config.LastJwtTokenTime, c.renewed ? t0 + c.age : t0);
  }
}

TEST_F(BrokerTest, ShortSecretFailsAndKeepsThePreviousToken) {
  const Clock::time_point t0 = Clock::now();
  {
    StdoutCapture quiet;
    ASSERT_FALSE(checkAndRefreshJwtToken(t0));
  }
  std::string before;
  {
    std::lock_guard lock(brokerCredMu);
    before = Config.JwtToken;
  }
  Config.JwtSecret = kSecret31;
  StdoutCapture out;
  // Twenty-five hours on forces a refresh attempt, which fails on the short secret; token and time
  // must stay as they were.
  utilz::Error err = checkAndRefreshJwtToken(t0 + std::chrono::hours(25));
  EXPECT_EQ(err.message(), "failed to generate JWT token: JWT secret must be at least 32 bytes");
  EXPECT_THAT(out.Lines(), ElementsAre("[E][Init] Failed to generate JWT token: JWT secret must "
                                       "be at least 32 bytes"));
  std::lock_guard lock(brokerCredMu);
  EXPECT_EQ(Config.JwtToken, before);
  EXPECT_EQ(Config.LastJwtTokenTime, t0);
}

TEST_F(BrokerTest, FirstMessageReachesTheBrokerWithItsCredentials) {
  SomebodyPtr bob = offlineWithToken("bob", "Home");
  {
    StdoutCapture quiet;
    ASSERT_FALSE(ConnectNotificationService());
  }
  StdoutCapture out;
  sendToRoom();
  // The wait is scaled by kSlowdown for slow test machines.
  std::vector<FakeBroker::Request> got = fake.WaitFor(1, milliseconds(5000) * kSlowdown);
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.req.device_token(), "device-bob");
  EXPECT_EQ(r.req.title(), "Orvane");
  // The body counts one new message and names the relay alias given to offlineWithToken.
  EXPECT_EQ(r.req.body(), "[ Home ] relay has 1 new message");
  EXPECT_EQ(r.req.channel(), "room");
  EXPECT_EQ(r.req.badge(), 1);
  EXPECT_EQ(header(r, "relay-id"), "relay-0123456789abcdef");
  std::lock_guard lock(brokerCredMu);
  // The authorization header must carry the token currently in Config, read under its lock.
  EXPECT_EQ(header(r, "authorization"), "Bearer " + Config.JwtToken);
  utilz::DrainWorkers();
  std::string log = out.Take();
  EXPECT_THAT(log, HasSubstr("[D][sendPushNotification] Sending notification to user 2: 1 total "
                             "messages (1 new) from Home\n"));
  EXPECT_THAT(log, HasSubstr("[D][sendPushNotification] Notification sent successfully, message "
                             "ID: msg-1\n"));
}

TEST_F(BrokerTest, EveryFailureClearsTheTokenAndSetsTheErrorFlag) {
  // A short, scaled deadline lets the stalled case time out quickly.
  intervals.brokerDeadline = milliseconds(300) * kSlowdown;
  struct Case {
    const char* name;
    std::function<void()> broker;
    std::vector<std::string> lines;
  };
  // The cases run in this order on the same user. "unreachable" is last because Stop leaves no
  // broker for any later case.
  const Case cases[] = {
      {"refused",
       [&] { fake.SetMode(FakeBroker::Mode::kFail, "unregistered device"); },
       {"[E][sendPushNotification] Failed to send notification: unregistered device",
        "[D][sendPushNotification] Cleared FCM token for user 2 due to send failure"}},
      {"stalled",
       [&] { fake.SetMode(FakeBroker::Mode::kStall); },
       {"[E][sendPushNotification] Notification timeout after 5s for user 2, cleared FCM "
        "token"}},
      {"unreachable", [&] { fake.Stop(); }, {}},  // the transport's text varies; checked below
  };
  SomebodyPtr bob = offlineWithToken("bob", "Home");
  {
    StdoutCapture quiet;
    ASSERT_FALSE(ConnectNotificationService());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.broker();
    // Each case restores the device token and clears the error flag, so the checks below see only
    // that case's effect.
    bob->ResetNotificationState();
    bob->SetDeviceToken("device-bob");
    PushNotification push{"device-bob", "Orvane", "body", "room", 1};
    StdoutCapture out;
    sendPushNotification(bob, push);
    std::vector<std::string> lines;
    // Only lines tagged sendPushNotification are compared, leaving out other output the debug
    // setting may print.
    for (const std::string& l : out.Lines()) {
      if (l.find("[sendPushNotification]") != std::string::npos) lines.push_back(l);
    }
    if (c.lines.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0],
                  ::testing::StartsWith("[E][sendPushNotification] Failed to send notification: "));
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_THAT(bob->Settings().fcmToken, IsEmpty());
    EXPECT_TRUE(bob->Settings().fcmTokenError);
  }
}

TEST_F(BrokerTest, FailureDoesNotClearATokenHandedInMeanwhile) {
  fake.SetMode(FakeBroker::Mode::kFail);
  SomebodyPtr bob = offlineWithToken("bob", "Home");
  {
    StdoutCapture quiet;
    ASSERT_FALSE(ConnectNotificationService());
  }
  // The user hands in a new token before a send made with the old one fails. DropDeviceTokenIfSame
  // must then keep the new token and leave the flag unset.
  bob->SetDeviceToken("device-bob-new");
  StdoutCapture quiet;
  sendPushNotification(bob, {"device-bob-old", "Orvane", "", "room", 1});
  EXPECT_EQ(bob->Settings().fcmToken, "device-bob-new");
  EXPECT_FALSE(bob->Settings().fcmTokenError);
}

TEST_F(BrokerTest, ShortSecretSendsWithoutCredentials) {
  Config.JwtSecret = kSecret31;
  SomebodyPtr bob = offlineWithToken("bob", "Home");
  StdoutCapture quiet;
  // Signing fails with the 31-byte secret, but ConnectNotificationService ignores the refresh
  // result, so the client is still created. AuthContext stays unset, so the call carries no
  // metadata.
  ASSERT_FALSE(ConnectNotificationService()) << "the client exists all the same";
  sendPushNotification(bob, {"device-bob", "Orvane", "", "room", 1});
  // sendPushNotification returns only after the call ends, so the request is already recorded
  // here.
  std::vector<FakeBroker::Request> got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header(got[0], "relay-id"), "<absent>");
  EXPECT_EQ(header(got[0], "authorization"), "<absent>");
}

// A broker that stalls under a steady flow of messages for many offline clients: at
// most a bounded number of notifications wait, routing keeps its pace, and the rest
// are skipped and counted.
TEST_F(BrokerTest, StalledBrokerDoesNotHoldUpRoutingOrGrowTheQueue) {
  intervals.brokerDeadline = std::chrono::seconds(30);
  intervals.notification = std::chrono::hours(1);
  // maxPending is checked against this bound of 16.
  Config.NotifyMaxPending = 16;
  fake.SetMode(FakeBroker::Mode::kStall);
  ClientHelloTrusted("sender", "", "", {"room"}, {}, {{true, ""}});
  std::vector<SomebodyPtr> users;
  for (int i = 0; i < 50; ++i) {
    SomebodyPtr s =
        ClientHelloTrusted("u" + std::to_string(i), "", "Home", {"room"}, {}, {{true, ""}});
    s->SetDeviceToken("device-" + std::to_string(i));
    users.push_back(s);
  }
  {
    StdoutCapture quiet;
    ASSERT_FALSE(ConnectNotificationService());
  }
  // Logging is turned off so its cost stays out of the per-round timings.
  utilz::LogLevel = utilz::kLogNone;
  int64_t maxPending = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto t = std::chrono::steady_clock::now();
    sendToRoom();
    // The slowest sendToRoom round shows whether routing waited on the stalled broker.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    maxPending = std::max(maxPending, NotificationWork().pending);
    ++rounds;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_LE(maxPending, 16);
  EXPECT_GT(NotificationWork().skipped, 0u);
  // Held calls can be no more than the number of workers that run them.
  EXPECT_LE(fake.Stalled(), static_cast<int>(utilz::WorkerCount()));
  EXPECT_LT(slowest, milliseconds(500) * kSlowdown) << rounds << " rounds";
  fake.Release();
  utilz::DrainWorkers();
  EXPECT_EQ(NotificationWork().pending, 0);
  // Each user's notification state is cleared before TearDown.
  for (const SomebodyPtr& u : users) u->ResetNotificationState();
}

}  // namespace
}  // namespace bloc
