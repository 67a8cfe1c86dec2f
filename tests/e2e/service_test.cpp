// The service over a real gRPC server on 127.0.0.1 with real clients.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "orvane.grpc.pb.h"
#include "tests/support/capture.h"
#include "tests/support/relay_fixture.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"

namespace {

using messaging::MessagingService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::kAdminToken;
using testsupport::Receiver;

// Each test gets a relay started with default options. The fixture supplies stub_, channel_, stop,
// start and waitUntilLive.
class ServiceTest : public testsupport::RelayFixture {
 protected:
  void SetUp() override { start({}); }

  // Registers `uuid` with the admin token in the request and subscribes it, the admin
  // allowing notifications.
  uint32_t registerClient(const std::string& uuid, const std::vector<std::string>& channels,
                          std::vector<uint32_t>* channelIDs = nullptr) {
    messaging::RegisterResponse resp = RelayFixture::registerClient(
        {.uuid = uuid, .channels = channels, .notificationAllowed = true});
    // Optional output: the channel ids, in the order the response lists them.
    if (channelIDs) channelIDs->assign(resp.channels().begin(), resp.channels().end());
    return resp.relay_client_id();
  }
  // Returns the response's error text, where "" means accepted. A transport failure is recorded as
  // a test failure, and the default empty error is returned.
  std::string send(uint32_t from, uint32_t channel, const std::string& data) {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(channel);
    m.set_data(data);
    // A made-up number; the live delivery test below shows the receiver sees 0, not this value.
    m.set_server_seq(999);
    messaging::SendResponse resp;
    EXPECT_TRUE(stub_->SendMessage(&ctx, m, &resp).ok());
    return resp.error();
  }
};

// Each case places the admin token somewhere and expects a status. The Bearer scheme is matched
// case-insensitively. A blank authorization header still takes precedence over x-admin-token,
// causing refusal, but it does not stop the request field from being used.
TEST_F(ServiceTest, AdminTokenAcceptedFromEachPlace) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string field;
    grpc::StatusCode want;
  };
  const std::string t = kAdminToken;
  const Case cases[] = {
      {"authorization bearer", {{"authorization", "Bearer " + t}}, "", grpc::StatusCode::OK},
      {"authorization bEaReR", {{"authorization", "bEaReR " + t}}, "", grpc::StatusCode::OK},
      {"x-admin-token", {{"x-admin-token", t}}, "", grpc::StatusCode::OK},
      {"request field", {}, t, grpc::StatusCode::OK},
      {"nothing", {}, "", grpc::StatusCode::UNAUTHENTICATED},
      {"wrong token", {{"authorization", "Bearer nope"}}, "", grpc::StatusCode::UNAUTHENTICATED},
      {"blank authorization hides x-admin-token",
       {{"authorization", "   "}, {"x-admin-token", t}},
       "",
       grpc::StatusCode::UNAUTHENTICATED},
      {"blank authorization, token in the field",
       {{"authorization", " "}},
       t,
       grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    for (const auto& [k, v] : c.metadata) ctx.AddMetadata(k, v);
    messaging::RegisterRequest req;
    req.set_user_uuid("user-1");
    // Cases with no field token send an empty one.
    req.set_auth_token(c.field);
    messaging::RegisterResponse resp;
    grpc::Status st = stub_->RegisterClient(&ctx, req, &resp);
    // Every case registers "user-1". Each success expects id 1 and "auth-token1", so registering
    // the same uuid again returns the same identity.
    EXPECT_EQ(st.error_code(), c.want);
    if (!st.ok()) {
      // Missing and wrong tokens get the same message, so a caller can't tell them apart.
      EXPECT_EQ(st.error_message(), "invalid auth token");
    } else {
      EXPECT_TRUE(resp.success());
      EXPECT_EQ(resp.relay_client_id(), 1u);
      EXPECT_EQ(resp.token(), "auth-token1");
      EXPECT_EQ(resp.fcm_status(), messaging::FCM_NONE);
    }
  }
  // KnockKnock is protected too; SendMessage is not.
  grpc::ClientContext kctx;
  messaging::KnockKnockRequest kreq;
  messaging::KnockKnockResponse kresp;
  // No token at all.
  EXPECT_EQ(stub_->KnockKnock(&kctx, kreq, &kresp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  grpc::ClientContext k2;
  // The token in the request field is accepted for KnockKnock.
  kreq.set_token(kAdminToken);
  ASSERT_TRUE(stub_->KnockKnock(&k2, kreq, &kresp).ok());
  EXPECT_EQ(kresp.message(), "your words, kept only for you");
  // Seconds since the epoch, allowing 5s for clock skew within the call.
  EXPECT_NEAR(kresp.timestamp(), std::time(nullptr), 5);
  // No credentials are sent, yet the answer concerns channel 42, which was never created, not
  // authentication.
  EXPECT_EQ(send(1, 42, "x"), "Channel not found");
}

// Guessing the static token: after 20 failed checks from one address within a minute,
// even the right token is refused unchecked, with the status of a wrong one; one error
// line says so, without the token.
TEST_F(ServiceTest, TwentyWrongTokensShutTheAddressOutForTheMinute) {
  // Production level makes the refusal log line appear in the captured stdout; it is set back to
  // none once the log is taken.
  utilz::LogLevel = utilz::kLogProduction;
  testsupport::StdoutCapture capture;
  auto knock = [&](const std::string& token) {
    grpc::ClientContext ctx;
    messaging::KnockKnockRequest req;
    req.set_token(token);
    messaging::KnockKnockResponse resp;
    return stub_->KnockKnock(&ctx, req, &resp);
  };
  // The right token works before any failures are recorded.
  ASSERT_TRUE(knock(kAdminToken).ok());
  for (int i = 0; i < 20; i++) {
    grpc::Status st = knock("guess-" + std::to_string(i));
    ASSERT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << i;
  }
  // From the twenty-first attempt on, the right token gets exactly the status and message of a
  // wrong one.
  for (int i = 0; i < 3; i++) {
    grpc::Status st = knock(kAdminToken);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "invalid auth token");
  }
  // The registration path (token in metadata) is held back the same way.
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kAdminToken);
  messaging::RegisterRequest req;
  req.set_user_uuid("user-1");
  messaging::RegisterResponse resp;
  EXPECT_EQ(stub_->RegisterClient(&ctx, req, &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  const std::string log = capture.Take();
  utilz::LogLevel = utilz::kLogNone;
  // The line names the address and the count, and nothing the client sent.
  const std::string line =
      "[E][AUTH] Too many failed admin credential checks from 127.0.0.1: 20 within a minute; "
      "refusing its attempts for the rest of the minute\n";
  EXPECT_THAT(log, HasSubstr(line));
  // find equal to rfind means the line appears once, even though four more attempts followed the
  // twentieth failure.
  EXPECT_EQ(log.find(line), log.rfind(line));  // once per minute
  EXPECT_THAT(log, Not(HasSubstr(kAdminToken)));
  EXPECT_THAT(log, Not(HasSubstr("guess-")));
}

TEST_F(ServiceTest, TwoClientsExchangeMessagesOnlineAndOffline) {
  std::vector<uint32_t> chans;
  // alice's "room" becomes channel 1. bob's " room " lands in the same channel, as the delivery to
  // bob below shows.
  uint32_t alice = registerClient("alice", {"room"}, &chans);
  uint32_t bob = registerClient("bob", {" room "});
  ASSERT_THAT(chans, ElementsAre(1u));

  // Bob offline: queued with numbers 1, 2.
  EXPECT_EQ(send(alice, 1, "one"), "");
  EXPECT_EQ(send(alice, 1, "two"), "");

  Receiver bobStream(stub_.get(), bob);
  // The stream header tells the backlog: count 2, bob's id, and numbers 1 to 2.
  auto header = bobStream.Header();
  EXPECT_EQ(header["total-count"], "2");
  EXPECT_EQ(header["relay-id"], std::to_string(bob));
  EXPECT_EQ(header["first-seq"], "1");
  EXPECT_EQ(header["last-seq"], "2");
  auto got = bobStream.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[1].seq, 2u);
  // Waits until bob counts as live, so the next send takes the direct path and not the queue.
  waitUntilLive(bob);

  // Online now: direct, number 0, whatever the sender put there.
  EXPECT_EQ(send(alice, 1, "live"), "");
  got = bobStream.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].data, "live");
  // Direct deliveries carry number 0; the 999 set in send is not kept.
  EXPECT_EQ(got[2].seq, 0u);
  EXPECT_EQ(got[2].sender, alice);

  // A directed message from Bob to the offline Alice waits in her queue.
  {
    grpc::ClientContext ctx;
    messaging::MessageOne one;
    // alice has no stream yet, so this directed message is queued for her; her header counts 1.
    one.set_from_rly_user_id(bob);
    one.set_to_rly_user_id(alice);
    one.set_to_rly_chan_id(1);
    one.set_data("psst");
    messaging::SendResponse resp;
    ASSERT_TRUE(stub_->SendMessageOne(&ctx, one, &resp).ok());
    EXPECT_EQ(resp.error(), "");
  }
  Receiver aliceStream(stub_.get(), alice);
  EXPECT_EQ(aliceStream.Header()["total-count"], "1");
  got = aliceStream.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "psst");
  EXPECT_EQ(got[0].options, 0u);

  // Bob acknowledges his backlog.
  grpc::ClientContext ctx;
  messaging::AckRequest ack;
  ack.set_rly_user_id(bob);
  // Acknowledging up to 2 clears both queued messages: cleared_count is 2.
  ack.set_last_seq(2);
  messaging::AckResponse ackResp;
  ASSERT_TRUE(stub_->AckMessages(&ctx, ack, &ackResp).ok());
  EXPECT_TRUE(ackResp.success());
  EXPECT_EQ(ackResp.cleared_count(), 2u);
}

TEST_F(ServiceTest, ReconnectingClientStaysOnlineWhenItsOldStreamEnds) {
  uint32_t alice = registerClient("alice", {"room"});
  uint32_t bob = registerClient("bob", {"room"});
  auto oldStream = std::make_unique<Receiver>(stub_.get(), bob);
  oldStream->Header();
  // The second stream opens while the first is still open.
  Receiver newStream(stub_.get(), bob);
  newStream.Header();
  // Destroying the Receiver ends the old call after the new one is registered.
  oldStream.reset();  // the old connection goes away after the new one opened
  // Gives the server time to process the end of the old stream before sending.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(send(alice, 1, "still here?"), "");
  auto got = newStream.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Seq 0 shows the end of the old stream did not mark bob offline.
  EXPECT_EQ(got[0].seq, 0u) << "delivered live, not queued";
}

TEST_F(ServiceTest, ChannelManagementCalls) {
  uint32_t alice = registerClient("alice", {"room"});
  {
    grpc::ClientContext ctx;
    messaging::RegisterMoreChannelsRequest req;
    req.set_relay_client_id(alice);
    // "room" already has id 1, so "second" gets id 2.
    req.add_channel_subscriptions()->set_uuid("second");
    messaging::RegisterMoreChannelsResponse resp;
    ASSERT_TRUE(stub_->RegisterMoreChannels(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.success());
    EXPECT_THAT(resp.channel_ids(), ElementsAre(2u));
  }
  struct Case {
    uint32_t user;
    std::string uuid;
    std::string want;
  };
  // The checks run in this order: id 0 is reported even though uuid is also empty, then empty
  // uuid, then unknown uuid, then success. Each comes back as a gRPC OK with the reason in the
  // body; success is true only when the error is "".
  const Case removals[] = {
      {0, "", "relay_client_id cannot be 0"},
      {alice, "", "channel uuid cannot be empty"},
      {alice, "missing", "channel not found"},
      {alice, "room", ""},
  };
  for (const Case& c : removals) {
    SCOPED_TRACE(c.want);
    grpc::ClientContext ctx;
    messaging::RemoveChannelRequest req;
    req.set_rly_user_id(c.user);
    req.set_channel_uuid(c.uuid);
    messaging::RemoveChannelResponse resp;
    ASSERT_TRUE(stub_->RemoveChannel(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.want);
    EXPECT_EQ(resp.success(), c.want.empty());
  }
  // Channel 1 existed and was removed, which gives "Channel deleted" rather than the "Channel not
  // found" seen for id 42.
  EXPECT_EQ(send(alice, 1, "x"), "Channel deleted");
  grpc::ClientContext ctx;
  messaging::UpdateChannelRequest up;
  up.set_relay_client_id(alice);
  up.set_channel_id(2);
  up.mutable_admin_metadata()->set_alias("x");
  messaging::UpdateChannelResponse resp;
  ASSERT_TRUE(stub_->UpdateChannel(&ctx, up, &resp).ok());
  EXPECT_EQ(resp.error(), "user is not subscribed to this channel");
}

TEST_F(ServiceTest, GlobalShareOnlyRefusesUnaryCallsButServesStreams) {
  // Restarts the fixture's relay in the GlobalShareOnly mode.
  stop();
  start({.GlobalShareOnly = true});
  grpc::ClientContext ctx;
  messaging::KnockKnockRequest req;
  req.set_token(kAdminToken);
  messaging::KnockKnockResponse resp;
  grpc::Status st = stub_->KnockKnock(&ctx, req, &resp);
  // Refused even with a valid token; the mode answers before any credential check matters.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unsupported");

  grpc::ClientContext token;
  messaging::ShareFCMTokenRequest treq;
  messaging::ShareFCMTokenResponse tresp;
  st = stub_->ShareFCMToken(&token, treq, &tresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unsupported");

  // The two sharing calls are served (global share is on with this mode).
  grpc::ClientContext share;
  messaging::ShareChannelRequest sreq;
  sreq.set_uuid("u");
  sreq.set_data("d");
  messaging::ShareChannelResponse sresp;
  // The share call stores data under uuid "u", and the get call below returns it.
  ASSERT_TRUE(stub_->ShareChannel(&share, sreq, &sresp).ok());
  EXPECT_TRUE(sresp.success());
  grpc::ClientContext get;
  messaging::GetChannelRequest greq;
  greq.set_uuid("u");
  messaging::GetChannelResponse gresp;
  ASSERT_TRUE(stub_->GetChannel(&get, greq, &gresp).ok());
  EXPECT_EQ(gresp.data(), "d");

  // Client 7 was never registered: the stream call is accepted but sends no header and no
  // messages.
  Receiver stream(stub_.get(), 7);  // served; no such client, so no header either
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stream.WaitFor(0).empty());
}

TEST_F(ServiceTest, RequestOverFourMiBIsRefused) {
  uint32_t alice = registerClient("alice", {"room"});
  grpc::ClientContext ctx;
  messaging::Message m;
  m.set_from_rly_user_id(alice);
  m.set_to_rly_chan_id(1);
  // That is 4194305 data bytes, one more than 4 MiB, so the encoded request is over the limit; the
  // server answers RESOURCE_EXHAUSTED.
  m.set_data(std::string(4 * 1024 * 1024 + 1, 'x'));
  messaging::SendResponse resp;
  grpc::Status st = stub_->SendMessage(&ctx, m, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // 3 MiB of data goes through the normal path and is accepted.
  EXPECT_EQ(send(alice, 1, std::string(3 * 1024 * 1024, 'y')), "") << "below the limit passes";
}

// Requests whose bytes are not the method's message: the unary methods answer
// UNIMPLEMENTED with no message and count nothing; the delivery stream and the download
// answer INTERNAL and count it; for an upload such a chunk ends the client's input.
TEST_F(ServiceTest, RequestsThatDoNotParseAreRefused) {
  // Sends raw bytes through a GenericStub, so they reach the server without protobuf encoding.
  // Each async step uses a null tag and is followed by cq.Next, so start, write, writes-done,
  // reads and finish complete strictly one after another.
  auto raw = [&](const std::string& method, const std::string& bytes) {
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-admin-token", kAdminToken);
    grpc::CompletionQueue cq;
    void* tag;
    bool ok;
    // The full method path; an unknown name gets UNIMPLEMENTED from gRPC itself.
    auto call = generic.PrepareCall(&ctx, "/messaging.MessagingService/" + method, &cq);
    call->StartCall(nullptr);
    cq.Next(&tag, &ok);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    call->Write(request, nullptr);
    cq.Next(&tag, &ok);
    call->WritesDone(nullptr);
    cq.Next(&tag, &ok);
    int answers = 0;
    // Reads until the server closes its side, when ok becomes false; any message read counts as an
    // answer, and there must be none.
    for (;;) {
      grpc::ByteBuffer answer;
      call->Read(&answer, nullptr);
      cq.Next(&tag, &ok);
      if (!ok) break;
      ++answers;
    }
    grpc::Status st;
    // Status is collected only after all reads are done.
    call->Finish(&st, nullptr);
    cq.Next(&tag, &ok);
    EXPECT_EQ(answers, 0);
    return st;
  };
  // Finds the method's index in kMethods and reads the counter for that status code. It returns 0
  // for a name not in the list.
  auto counted = [](std::string_view method, grpc::StatusCode code) {
    for (size_t i = 0; i < utilz::metrics::kMethods.size(); ++i) {
      if (utilz::metrics::kMethods[i] == method) {
        return utilz::metrics::Get().calls[i][static_cast<size_t>(code)].Value();
      }
    }
    return uint64_t{0};
  };
  // A short byte string that none of these request messages is expected to parse from.
  const std::string garbage = "\xff\xff\xff";
  for (const char* method : {"KnockKnock", "RegisterClient", "SendMessage", "AckMessages",
                             "GetChannel", "CancelAttachment"}) {
    SCOPED_TRACE(method);
    // Compared before and after, since the counters are shared by every test in the process.
    const uint64_t before = counted(method, grpc::StatusCode::UNIMPLEMENTED);
    grpc::Status st = raw(method, garbage);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "");
    EXPECT_EQ(counted(method, grpc::StatusCode::UNIMPLEMENTED), before);
  }
  for (const char* method : {"GetMessages", "GetAttachment"}) {
    SCOPED_TRACE(method);
    const uint64_t before = counted(method, grpc::StatusCode::INTERNAL);
    grpc::Status st = raw(method, garbage);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(counted(method, grpc::StatusCode::INTERNAL), before + 1);
  }
  // For an upload, the unparsable chunk ends the client's input, so the server sees zero chunks
  // and answers INVALID_ARGUMENT.
  const uint64_t before = counted("SendAttachment", grpc::StatusCode::INVALID_ARGUMENT);
  grpc::Status st = raw("SendAttachment", garbage);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "no chunks received");
  EXPECT_EQ(counted("SendAttachment", grpc::StatusCode::INVALID_ARGUMENT), before + 1);
  EXPECT_EQ(raw("NoSuchMethod", "").error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace

namespace {

// Before the core has loaded its state the server already takes calls, and answers every
// messaging call UNAVAILABLE "starting" (a client retries); once open, the same call is
// served.
TEST(FrontendTest, AnswersStartingUntilOpen) {
  // Starts from an empty core; the same reset at the end leaves nothing for later tests.
  bloc::ResetForTest();
  {
    // StdoutCapture keeps Init's output out of the test log.
    testsupport::StdoutCapture quiet;
    bloc::Init({.AdminToken = kAdminToken});
  }
  // Port "0" lets the kernel choose; Port() reports the result below.
  auto listening = service::Frontend::Listen("127.0.0.1", "0", std::nullopt, {});
  // Listen returns a result object; the error's message is printed if it failed.
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  std::unique_ptr<service::Frontend> frontend = std::move(listening).value();
  auto stub = MessagingService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(frontend->Port()), grpc::InsecureChannelCredentials()));

  auto knock = [&] {
    grpc::ClientContext ctx;
    // The 10s deadline bounds each call, so a server that never answered would not hang the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.AddMetadata("x-admin-token", kAdminToken);
    messaging::KnockKnockRequest req;
    messaging::KnockKnockResponse resp;
    return stub->KnockKnock(&ctx, req, &resp);
  };
  grpc::Status early = knock();
  EXPECT_EQ(early.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(early.error_message(), "starting");
  // Only after Open is the same call served.
  frontend->Open();
  grpc::Status served = knock();
  EXPECT_TRUE(served.ok()) << served.error_message();

  // Stops with a 1s deadline, then waits for the workers before resetting the core.
  frontend->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  utilz::DrainWorkers();
  bloc::ResetForTest();
}

}  // namespace
