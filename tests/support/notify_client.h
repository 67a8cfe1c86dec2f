// A client of a relay process that notifies through a fake broker: the flags that start
// the relay against the broker, and the calls such a client makes (registration with
// notifications on, its device token, channel messages, acknowledgements). The including
// target defines ORV_RELAY_BIN.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane.grpc.pb.h"
#include "tests/support/fake_broker.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"

namespace testsupport {

// The start flags of a relay with kRelayToken that notifies through `broker`, then `more`.
inline std::vector<std::string> brokerFlags(const FakeBroker& broker,
                                            std::vector<std::string> more = {}) {
  std::vector<std::string> flags = {"-t",           kRelayToken,         "--notify-host",
                                    "127.0.0.1",    "--notify-port",     broker.Port(),
                                    "--jwt-secret", std::string(32, 'k')};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

class NotifyClient {
 public:
  explicit NotifyClient(int port)
      : stub_(messaging::MessagingService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {}

  // Registers `uuid` in channel "room" with notifications allowed and enabled; returns
  // (client ID, channel ID).
  std::pair<uint32_t, uint32_t> Register(const std::string& uuid, const std::string& alias) {
    messaging::RegisterResponse resp = registerClient(stub_.get(), {.uuid = uuid,
                                                                    .token = kRelayToken,
                                                                    .relayAlias = alias,
                                                                    .notificationAllowed = true,
                                                                    .notificationEnabled = true});
    EXPECT_EQ(resp.channels_size(), 1);
    return {resp.relay_client_id(), firstChannel(resp)};
  }
  bool ShareToken(uint32_t user, const std::string& token) {
    grpc::ClientContext ctx;
    messaging::ShareFCMTokenRequest req;
    req.set_rly_user_id(user);
    req.set_fcm_token(token);
    messaging::ShareFCMTokenResponse resp;
    return stub_->ShareFCMToken(&ctx, req, &resp).ok() && resp.success();
  }
  // A message of 256 bytes to `channel`: the relay's error, "" when it took it.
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
  std::unique_ptr<messaging::MessagingService::Stub> stub_;
};

}  // namespace testsupport
