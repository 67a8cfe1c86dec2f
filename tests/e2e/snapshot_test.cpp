// State snapshots through the built binary: a relay started with --ie writes its
// registry at SIGTERM and reads it back at the next start.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "orvane.grpc.pb.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"

namespace {

namespace fs = std::filesystem;
using messaging::MessagingService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Every start in a test uses the same base_ path, so each relay imports what the previous one
// wrote at its SIGTERM.
class SnapshotE2E : public ::testing::Test {
 protected:
  std::unique_ptr<testsupport::RelayProcess> start() {
    int port = 0;
    auto relay = testsupport::startRelay(
        &port, {"-t", testsupport::kRelayToken, "--no-registry-dump", "--ie", base_});
    if (relay) {
      // stub_ is replaced on each start, because each run listens on a new port.
      stub_ = MessagingService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()));
    }
    return relay;
  }
  // SIGTERM, a clean exit, and the JSON snapshot it wrote.
  nlohmann::json stop(testsupport::RelayProcess& relay) {
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(15s), 0) << relay.Out() << relay.Err();
    // The log names one base for both the .json and the .pb files.
    EXPECT_THAT(relay.Out(), HasSubstr("State written to " + base_ + ".{json,pb}"));
    std::ifstream in(base_ + ".json");
    // With exceptions off, a missing or malformed file gives a discarded value, which callers
    // check with is_discarded.
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  }

  uint32_t registerClient(const std::string& uuid) {
    messaging::RegisterResponse resp =
        testsupport::registerClient(stub_.get(), {.uuid = uuid,
                                                  .channels = {"room-1", "room-2"},
                                                  .token = testsupport::kRelayToken,
                                                  .relayAlias = "Home of " + uuid,
                                                  .notificationAllowed = true,
                                                  .channelAliasPrefix = "alias of "});
    // Remembers the id of room-1, the channel send() posts to.
    room1_ = testsupport::firstChannel(resp);
    return resp.relay_client_id();
  }
  void send(uint32_t from) {
    grpc::ClientContext ctx;
    messaging::Message m;
    m.set_from_rly_user_id(from);
    m.set_to_rly_chan_id(room1_);
    m.set_data("hello");
    messaging::SendResponse resp;
    ASSERT_TRUE(stub_->SendMessage(&ctx, m, &resp).ok());
    ASSERT_EQ(resp.error(), "");
  }
  uint32_t ack(uint32_t id, uint64_t seq) {
    grpc::ClientContext ctx;
    messaging::AckRequest req;
    req.set_rly_user_id(id);
    req.set_last_seq(seq);
    messaging::AckResponse resp;
    EXPECT_TRUE(stub_->AckMessages(&ctx, req, &resp).ok());
    return resp.cleared_count();
  }

  // The snapshot's records keyed by SUID and UUID, without the export time.
  static std::map<std::string, nlohmann::json> records(const nlohmann::json& snap) {
    // Keys look like "somebody bob" or "channel room-1"; only these two arrays are copied, so the
    // export time is left out.
    std::map<std::string, nlohmann::json> out;
    for (const auto& s : snap["somebodies"]) out["somebody " + s["suid"].get<std::string>()] = s;
    // Each channel is taken by value, so the sort below does not change snap.
    for (auto c : snap["channels"]) {
      auto suids = c["somebody_suids"].get<std::vector<std::string>>();
      // Sorting makes member order irrelevant when two snapshots are compared.
      std::sort(suids.begin(), suids.end());
      c["somebody_suids"] = suids;
      out["channel " + c["uuid"].get<std::string>()] = c;
    }
    return out;
  }

  const testsupport::ScratchDir dir_{"snapshot-e2e"};
  // The base has no extension; ".json" and ".pb" are appended to it.
  const std::string base_ = (dir_ / "data" / "relay").string();
  uint32_t room1_ = 0;
  std::unique_ptr<MessagingService::Stub> stub_;
};

TEST_F(SnapshotE2E, RegistrySurvivesARestart) {
  nlohmann::json first;
  {
    auto relay = start();
    ASSERT_NE(relay, nullptr);
    EXPECT_THAT(relay->Out(), HasSubstr("No state file found at " + base_ + ".pb, starting fresh"));
    uint32_t alice = registerClient("alice"), bob = registerClient("bob");
    // Three messages queued for bob get numbers 1 to 3, so his next_seq is 4; acknowledging 2
    // clears 2 and sets last_acked_seq to 2.
    for (int i = 0; i < 3; ++i) send(alice);  // bob is offline: numbers 1 to 3
    EXPECT_EQ(ack(bob, 2), 2u);
    first = stop(*relay);
  }
  ASSERT_FALSE(first.is_discarded());
  struct stat st;
  ASSERT_EQ(::stat((base_ + ".pb").c_str(), &st), 0);
  // Only the owner may read or write the binary snapshot.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = records(first);
  // Two somebodies and two channels give 4 records.
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before["somebody bob"]["next_seq"], 4);
  EXPECT_EQ(before["somebody bob"]["last_acked_seq"], 2);
  EXPECT_EQ(before["somebody bob"]["relay_alias"], "Home of bob");
  EXPECT_EQ(before["channel room-1"]["alias"], "alias of room-1");
  EXPECT_EQ(before["channel room-1"]["somebody_suids"], nlohmann::json({"alice", "bob"}));

  // Imported, then written again at once: the same registry.
  {
    auto relay = start();
    ASSERT_NE(relay, nullptr);
    EXPECT_THAT(relay->Out(), HasSubstr("Imported state: 2 somebodies, 2 channels"));
    // Importing and then writing again at once must reproduce exactly the same records.
    EXPECT_EQ(records(stop(*relay)), before);
  }

  // The next message queued for bob gets his restored next number.
  auto relay = start();
  ASSERT_NE(relay, nullptr);
  uint32_t alice = registerClient("alice"), bob = registerClient("bob");
  send(alice);
  testsupport::Receiver stream(stub_.get(), bob);
  auto got = stream.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // bob's restored next number is 4, so the new message gets 4, not 1.
  EXPECT_EQ(got[0].seq, 4u);
  EXPECT_EQ(ack(bob, 2), 0u) << "acknowledgements continue from the restored number";
  EXPECT_EQ(ack(bob, 4), 1u);
  stream.Cancel();
  stop(*relay);
}

}  // namespace
