// Caller identity over TLS: a relay client ID is served only for the client certificate
// that registered it (or an admin certificate). Two clients A and B of the same relay,
// each with its own certificate; B tries everything in A's name.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/persist.h"
#include "bloc/somebody.h"
#include "certgen/certgen.h"
#include "orvane.grpc.pb.h"
#include "service/handlers.h"
#include "service/interceptors.h"
#include "service/server.h"
#include "service/tls.h"
#include "tests/support/capture.h"
#include "tests/support/relay_fixture.h"
#include "utilz/logz.h"

namespace {

using messaging::MessagingService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testsupport::ClientIdentity;
using testsupport::issueClient;

// What one attempt came to: "ok", the refusal text of the response, or the status
// code of a failed call.
using Outcome = std::string;

// Turns a failed call into comparable text, e.g. PERMISSION_DENIED (code 7) becomes "status 7".
std::string statusText(const grpc::Status& st) {
  return "status " + std::to_string(static_cast<int>(st.error_code()));
}

// The member certificates are built at construction, before SetUp runs. When start is called, the
// server certificate, the CA that signs client certificates and the admin fingerprint therefore
// all exist.
class IdentityTest : public testsupport::RelayFixture {
 protected:
  void SetUp() override {
    // The server presents serverCert_ and checks client certificates against ca_. Only admin_'s
    // SHA-256 fingerprint is configured as an admin certificate; a_, b_ and other certificates
    // from the same CA are ordinary clients.
    start({}, {.tls = service::TLSConfig{serverCert_.cert_pem, serverCert_.key_pem, ca_.cert_pem, true},
               .configure = [this] {
                 bloc::Config.NoRegistryDump = true;
                 bloc::Config.AdminCertFingerprints = {
                     service::certFingerprintSHA256(admin_.certPEM)};
               }});
  }

  std::unique_ptr<MessagingService::Stub> client(const ClientIdentity& id) {
    // The stub trusts serverCert_ and presents id's certificate. That certificate is what the
    // relay binds client IDs to.
    return testsupport::tlsStub(port_, serverCert_.cert_pem, &id, /*ownConnection=*/true);
  }

  // Registers `suid` (no token: the certificate authenticates) with `channels`.
  messaging::RegisterResponse registerAs(MessagingService::Stub* stub, const std::string& suid,
                                         const std::vector<std::string>& channels) {
    // No token is sent. The relay ties the registered ID to the certificate presented on this
    // stub's connection.
    return testsupport::registerClient(stub, {.uuid = suid, .channels = channels});
  }

  // Every helper reports the same way: a transport failure becomes statusText, otherwise the
  // response's error text, or "ok" when that text is empty.
  Outcome send(MessagingService::Stub* stub, uint32_t from, uint32_t channel) {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(channel);
    m.set_data("payload");
    messaging::SendResponse resp;
    grpc::Status st = stub->SendMessage(&ctx, m, &resp);
    if (!st.ok()) return statusText(st);
    return resp.error().empty() ? "ok" : resp.error();
  }
  Outcome sendOne(MessagingService::Stub* stub, uint32_t from, uint32_t to, uint32_t channel) {
    grpc::ClientContext ctx;
    messaging::MessageOne m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_user_id(to);
    m.set_to_rly_chan_id(channel);
    m.set_data("direct");
    messaging::SendResponse resp;
    grpc::Status st = stub->SendMessageOne(&ctx, m, &resp);
    if (!st.ok()) return statusText(st);
    return resp.error().empty() ? "ok" : resp.error();
  }
  // cleared is written only when the call itself succeeded, so a caller's zero stays zero after a
  // transport failure.
  Outcome ack(MessagingService::Stub* stub, uint32_t id, uint64_t lastSeq,
              uint32_t* cleared = nullptr) {
    grpc::ClientContext ctx;
    messaging::AckRequest req;
    req.set_rly_user_id(id);
    req.set_last_seq(lastSeq);
    messaging::AckResponse resp;
    grpc::Status st = stub->AckMessages(&ctx, req, &resp);
    if (!st.ok()) return statusText(st);
    if (cleared) *cleared = resp.cleared_count();
    return resp.success() ? "ok" : resp.error();
  }
  // Opens `id`'s delivery stream: "ok" once the header arrives (then the stream is
  // closed again), or the status that ended it; `first` receives the first message.
  Outcome openStream(MessagingService::Stub* stub, uint32_t id,
                     testsupport::Receiver::Got* first = nullptr) {
    testsupport::Receiver stream(stub, id);
    bool served;
    // With first set, the helper waits for one delivered message and hands it back. A stream that
    // ends before any message arrives counts as not served.
    if (first) {
      auto got = stream.WaitFor(1);
      served = !got.empty();
      if (served) *first = got.front();
    } else {
      // Without first, no message is awaited. A non-negative TotalCount counts as served;
      // otherwise the status that ended the stream is returned.
      served = stream.TotalCount() >= 0;
    }
    if (!served) return statusText(stream.Ended());
    return "ok";
  }
  Outcome updateChannel(MessagingService::Stub* stub, uint32_t id, uint32_t channel) {
    grpc::ClientContext ctx;
    messaging::UpdateChannelRequest req;
    req.set_relay_client_id(id);
    req.set_channel_id(channel);
    req.mutable_user_metadata()->set_alias("mine");
    messaging::UpdateChannelResponse resp;
    grpc::Status st = stub->UpdateChannel(&ctx, req, &resp);
    if (!st.ok()) return statusText(st);
    return resp.success() ? "ok" : resp.error();
  }
  Outcome registerMore(MessagingService::Stub* stub, uint32_t id) {
    grpc::ClientContext ctx;
    messaging::RegisterMoreChannelsRequest req;
    req.set_relay_client_id(id);
    req.add_channel_subscriptions()->set_uuid("chan-more");
    messaging::RegisterMoreChannelsResponse resp;
    grpc::Status st = stub->RegisterMoreChannels(&ctx, req, &resp);
    if (!st.ok()) return statusText(st);
    return resp.success() ? "ok" : resp.error();
  }
  Outcome shareToken(MessagingService::Stub* stub, uint32_t id) {
    grpc::ClientContext ctx;
    messaging::ShareFCMTokenRequest req;
    req.set_rly_user_id(id);
    req.set_fcm_token("device-token-" + std::to_string(id));
    messaging::ShareFCMTokenResponse resp;
    grpc::Status st = stub->ShareFCMToken(&ctx, req, &resp);
    if (!st.ok()) return statusText(st);
    return resp.success() ? "ok" : resp.error();
  }
  Outcome cancelAttachment(MessagingService::Stub* stub, uint32_t id, const std::string& transfer) {
    grpc::ClientContext ctx;
    messaging::CancelAttachmentRequest req;
    req.set_rly_user_id(id);
    req.set_transfer_id(transfer);
    messaging::SendResponse resp;
    grpc::Status st = stub->CancelAttachment(&ctx, req, &resp);
    if (!st.ok()) return statusText(st);
    return resp.error().empty() ? "ok" : resp.error();
  }
  Outcome upload(MessagingService::Stub* stub, uint32_t id, uint32_t channel,
                 const std::string& transfer) {
    grpc::ClientContext ctx;
    // The five-second deadline keeps a refused or stalled stream from holding the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    messaging::SendResponse resp;
    auto writer = stub->SendAttachment(&ctx, &resp);
    messaging::AttachmentChunk chunk;
    chunk.set_transfer_id(transfer);
    chunk.set_from_rly_user_id(id);
    chunk.set_to_rly_chan_id(channel);
    // The whole transfer is one chunk. When Finish returns OK, the upload counts as done and the
    // transfer ID can be downloaded.
    chunk.set_total_chunks(1);
    chunk.set_chunk_data("attachment bytes");
    // The results of Write and WritesDone are not checked; only the status from Finish decides the
    // outcome.
    writer->Write(chunk);
    writer->WritesDone();
    grpc::Status st = writer->Finish();
    return st.ok() ? "ok" : statusText(st);
  }
  Outcome download(MessagingService::Stub* stub, uint32_t id, const std::string& transfer) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    messaging::GetAttachmentRequest req;
    req.set_rly_user_id(id);
    req.set_transfer_id(transfer);
    auto reader = stub->GetAttachment(&ctx, req);
    messaging::AttachmentChunk chunk;
    // got records whether any chunk arrived. The loop drains the rest so that Finish is called
    // after the reader has returned false.
    bool got = reader->Read(&chunk);
    while (reader->Read(&chunk)) {
    }
    grpc::Status st = reader->Finish();
    // Serving requires both a chunk and an OK status. An OK stream with no chunk comes out as
    // "status 0".
    return got && st.ok() ? "ok" : statusText(st);
  }
  Outcome removeChannel(MessagingService::Stub* stub, uint32_t id, const std::string& uuid) {
    grpc::ClientContext ctx;
    messaging::RemoveChannelRequest req;
    req.set_rly_user_id(id);
    req.set_channel_uuid(uuid);
    messaging::RemoveChannelResponse resp;
    grpc::Status st = stub->RemoveChannel(&ctx, req, &resp);
    if (!st.ok()) return statusText(st);
    return resp.success() ? "ok" : resp.error();
  }

  // serverCert_ and ca_ are declared before the three client identities. Members initialize in
  // declaration order, so ca_ exists when issueClient signs with it.
  certgen::CertAndKey serverCert_ = certgen::GenerateSelfSignedTLS({}).value();
  certgen::CertAndKey ca_ = certgen::GenerateCA().value();
  const ClientIdentity a_ = issueClient(ca_, "client-a");
  const ClientIdentity b_ = issueClient(ca_, "client-b");
  const ClientIdentity admin_ = issueClient(ca_, "admin");
};

// kDenied is "status 7": the text a PERMISSION_DENIED call produces through statusText.
const std::string kDenied = statusText(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ""));

// Every call that names A's client ID, made by B, by A and by an admin certificate: B is
// refused exactly as for an unknown client; A and the admin are served.
TEST_F(IdentityTest, OnlyTheBoundCertificateOrAnAdminActsForAClient) {
  auto a = client(a_), b = client(b_), admin = client(admin_);
  const auto ra = registerAs(a.get(), "suid-a", {"chan-shared", "chan-a"});
  const auto rb = registerAs(b.get(), "suid-b", {"chan-shared"});
  const uint32_t idA = ra.relay_client_id(), idB = rb.relay_client_id();
  // The channel IDs are taken by position, in the order A requested them: chan-shared first, then
  // chan-a.
  const uint32_t shared = ra.channels(0), chanA = ra.channels(1);
  // A stores the "setup" transfer so that GetAttachment has something to download for each caller.
  ASSERT_EQ(upload(a.get(), idA, shared, "setup"), "ok");
  // Each SendAttachment attempt gets a fresh transfer ID. With three callers the IDs run upload-1,
  // upload-2 and upload-3.
  int uploads = 0;

  struct Op {
    std::string name;
    std::function<Outcome(MessagingService::Stub*)> asA;
    Outcome refused;  // B's answer: the one an unknown client gets
  };
  // Unary calls refuse with the same error text an unknown client gets. The three streaming calls,
  // GetMessages, SendAttachment and GetAttachment, refuse with PERMISSION_DENIED (kDenied).
  const Op ops[] = {
      {"SendMessage", [&](auto* s) { return send(s, idA, shared); }, "Sender not found"},
      {"SendMessageOne", [&](auto* s) { return sendOne(s, idA, idB, shared); }, "Sender not found"},
      {"AckMessages", [&](auto* s) { return ack(s, idA, 0); }, "Somebody not found"},
      {"GetMessages", [&](auto* s) { return openStream(s, idA); }, kDenied},
      {"RegisterMoreChannels", [&](auto* s) { return registerMore(s, idA); }, "user not found"},
      {"UpdateChannel", [&](auto* s) { return updateChannel(s, idA, chanA); }, "user not found"},
      {"RemoveChannel", [&](auto* s) { return removeChannel(s, idA, "chan-a"); },
       "user is not admin for this channel"},
      {"ShareFCMToken", [&](auto* s) { return shareToken(s, idA); },
       "Internal Error, client not found, try reconnecting"},
      {"CancelAttachment", [&](auto* s) { return cancelAttachment(s, idA, "no-such-transfer"); },
       "attachment access denied"},
      {"SendAttachment",
       [&](auto* s) { return upload(s, idA, shared, "upload-" + std::to_string(++uploads)); },
       kDenied},
      {"GetAttachment", [&](auto* s) { return download(s, idA, "setup"); }, kDenied},
  };
  struct Caller {
    std::string name;
    MessagingService::Stub* stub;
    bool served;
  } callers[] = {{"B", b.get(), false}, {"A", a.get(), true}, {"admin", admin.get(), true}};
  for (const Caller& caller : callers) {
    for (const Op& op : ops) {
      SCOPED_TRACE(caller.name + " calls " + op.name + " as A");
      EXPECT_EQ(op.asA(caller.stub), caller.served ? "ok" : op.refused);
    }
  }
  // The refusal is exactly the unknown-client answer: an ID never handed out.
  EXPECT_EQ(send(b.get(), 999, shared), "Sender not found");
  // B still acts as itself.
  EXPECT_EQ(send(b.get(), idB, shared), "ok");
  EXPECT_EQ(openStream(b.get(), idB), "ok");
}

// B cannot take A's queue: acknowledging it away or opening A's stream leaves the
// messages for A, and A's own stream delivers them.
TEST_F(IdentityTest, AnotherCertificateCannotTakeAClientsQueue) {
  auto a = client(a_), b = client(b_);
  const auto ra = registerAs(a.get(), "suid-a", {"chan-shared"});
  const auto rb = registerAs(b.get(), "suid-b", {"chan-shared"});
  const uint32_t idA = ra.relay_client_id(), idB = rb.relay_client_id();
  // A is not streaming, so B's message waits in A's queue.
  ASSERT_EQ(send(b.get(), idB, ra.channels(0)), "ok");  // queued for A

  // The production log level makes the AUTH refusal lines appear in the captured stdout. Logging
  // goes back to none once the capture is taken.
  utilz::LogLevel = utilz::kLogProduction;
  testsupport::StdoutCapture capture;
  // With last_seq 1000, every queued message would be cleared if the acknowledgement were honored.
  EXPECT_EQ(ack(b.get(), idA, 1000), "Somebody not found");
  EXPECT_EQ(openStream(b.get(), idA), kDenied);
  const std::string log = capture.Take();
  utilz::LogLevel = utilz::kLogNone;
  // The refusal log names B's certificate by its SHA-256 fingerprint.
  const std::string fpB = service::certFingerprintSHA256(b_.certPEM);
  EXPECT_THAT(log, HasSubstr("[E][AUTH] Refused AckMessages: client " + std::to_string(idA) +
                             " is not bound to the caller's certificate " + fpB));
  EXPECT_THAT(log, HasSubstr("[E][AUTH] Refused GetMessages: client " + std::to_string(idA) +
                             " is not bound to the caller's certificate " + fpB));

  testsupport::Receiver::Got got;
  ASSERT_EQ(openStream(a.get(), idA, &got), "ok");
  EXPECT_EQ(got.data, "payload");
  EXPECT_EQ(got.sender, idB);
  // The queued message arrives with sequence 1. Acknowledging 1 clears exactly one message, so
  // neither of B's attempts removed or consumed it.
  EXPECT_EQ(got.seq, 1u);
  uint32_t cleared = 0;
  EXPECT_EQ(ack(a.get(), idA, 1, &cleared), "ok");
  EXPECT_EQ(cleared, 1u);
}

// Re-registration, step by step: A's SUID is not a key to A. Another certificate that
// registers with it gets the answer of a failed registration and changes nothing (B
// stays locked out of A's stream and attachments); an admin registration releases the
// binding, and the next registration, from A's new certificate, binds it there.
TEST_F(IdentityTest, OnlyTheBoundCertificateOrAnAdminRegistersAClientAgain) {
  // The same CA issues a second certificate, standing for A on a new device. Its fingerprint
  // differs from a_'s.
  const ClientIdentity a2 = issueClient(ca_, "client-a-new-device");
  auto a = client(a_), b = client(b_), renewed = client(a2), admin = client(admin_);
  const auto ra = registerAs(a.get(), "suid-a", {"chan-shared"});
  const uint32_t id = ra.relay_client_id(), chan = ra.channels(0);
  // The "a-secret" transfer is used to probe who can reach A's attachments after each step.
  ASSERT_EQ(upload(a.get(), id, chan, "a-secret"), "ok");
  const std::string fpA = service::certFingerprintSHA256(a_.certPEM);
  const std::string fpB = service::certFingerprintSHA256(b_.certPEM);
  const std::string fpAdmin = service::certFingerprintSHA256(admin_.certPEM);

  // Each step registers suid-a from one stub and then checks that owner is served for A's ID and
  // outsider is refused.
  struct Step {
    std::string name;
    MessagingService::Stub* registrant;
    bool registered;
    std::string logged;  // a line the registration logs, if any
    MessagingService::Stub* owner;  // served for A afterwards
    MessagingService::Stub* outsider;  // refused for A afterwards
  } steps[] = {
      {"B takes A's SUID", b.get(), false,
       "Refused RegisterClient: client " + std::to_string(id) + " is bound to certificate " + fpA +
           ", not to the caller's certificate " + fpB,
       a.get(), b.get()},
      {"the new device before the release", renewed.get(), false, "", a.get(), renewed.get()},
      {"A again", a.get(), true, "", a.get(), b.get()},
      {"admin releases A", admin.get(), true,
       "Admin certificate " + fpAdmin + " released client " + std::to_string(id) +
           " from certificate " + fpA,
       admin.get(), a.get()},
      {"the new device binds A", renewed.get(), true, "", renewed.get(), a.get()},
      {"the old device after the move", a.get(), false, "", renewed.get(), a.get()},
  };
  // In order: B and the new device are refused while A is bound to fpA, and A may register again.
  // The admin's registration releases the binding, and the admin then counts as the owner. The new
  // device's registration binds A's ID to its own certificate, which leaves the old certificate
  // refused.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    utilz::LogLevel = utilz::kLogProduction;
    testsupport::StdoutCapture capture;
    messaging::RegisterResponse resp;
    // The call succeeds at the transport level even when refused. The refusal shows only in the
    // response. The "chan-b-only" channel request is sent with every step.
    ASSERT_TRUE(testsupport::tryRegister(step.registrant,
                                         {.uuid = "suid-a", .channels = {"chan-b-only"}}, &resp)
                    .ok());
    const std::string log = capture.Take();
    utilz::LogLevel = utilz::kLogNone;
    if (step.registered) {
      EXPECT_TRUE(resp.success());
      EXPECT_EQ(resp.relay_client_id(), id);
    } else {
      // The answer of a registration that failed, every field at its default.
      EXPECT_EQ(resp.ByteSizeLong(), 0u) << resp.ShortDebugString();
    }
    if (!step.logged.empty()) {
      EXPECT_THAT(log, HasSubstr(step.logged));
    }
    EXPECT_EQ(download(step.owner, id, "a-secret"), "ok");
    EXPECT_EQ(send(step.owner, id, chan), "ok");
    EXPECT_EQ(download(step.outsider, id, "a-secret"), kDenied);
    EXPECT_EQ(send(step.outsider, id, chan), "Sender not found");
    EXPECT_EQ(openStream(step.outsider, id), kDenied);
  }
}

// A registration without a SUID is refused in every mode, and creates nothing.
TEST_F(IdentityTest, RegistrationWithoutASUIDIsRefused) {
  auto a = client(a_);
  messaging::RegisterResponse resp;
  ASSERT_TRUE(testsupport::tryRegister(a.get(), {.uuid = "", .channels = {"chan-x"}}, &resp).ok());
  EXPECT_FALSE(resp.success());
  // A refused registration leaves no client and no channel behind.
  EXPECT_TRUE(bloc::AllSomebodys().empty());
  EXPECT_EQ(bloc::GetChannelByUUID("chan-x"), nullptr);
}

// A snapshot carries no binding: restored clients are served for admin certificates
// only, until their next registration binds them again.
TEST_F(IdentityTest, ClientsRestoredFromASnapshotAreUnboundUntilTheyRegister) {
  auto a = client(a_), b = client(b_), admin = client(admin_);
  registerAs(a.get(), "suid-a", {"chan-shared"});
  registerAs(b.get(), "suid-b", {"chan-shared"});
  auto snapshot = bloc::ExportStateBytes();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  // Clearing both registries before the import makes sure that everything found afterwards comes
  // from the snapshot.
  bloc::resetSomebodysForTest();
  bloc::resetChannelsForTest();
  ASSERT_FALSE(bloc::ImportStateBytes(snapshot.value().protobuf));

  uint32_t idA = 0;
  // A's ID is looked up by SUID among the restored clients. The check below expects the snapshot
  // to restore it.
  for (const bloc::SomebodyPtr& s : bloc::AllSomebodys()) {
    if (s->SUID == "suid-a") idA = s->ID;
  }
  ASSERT_NE(idA, 0u);
  bloc::ChannelPtr shared = bloc::GetChannelByUUID("chan-shared");
  ASSERT_NE(shared, nullptr);
  const uint32_t chan = shared->ID;
  // Unbound after the restore: neither A's nor B's certificate is served for A's ID, while the
  // admin certificate is.
  EXPECT_EQ(send(a.get(), idA, chan), "Sender not found");
  EXPECT_EQ(send(b.get(), idA, chan), "Sender not found");
  EXPECT_EQ(send(admin.get(), idA, chan), "ok");

  // Registering again returns the same ID and binds it to A's certificate, so A is served and B is
  // still refused.
  const auto again = registerAs(a.get(), "suid-a", {"chan-shared"});
  EXPECT_EQ(again.relay_client_id(), idA);
  EXPECT_EQ(send(a.get(), idA, chan), "ok");
  EXPECT_EQ(send(b.get(), idA, chan), "Sender not found");
}

}  // namespace
