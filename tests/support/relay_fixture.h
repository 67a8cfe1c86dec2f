// The in-process relay of the end-to-end tests: the core reset and initialised, its gRPC
// server on 127.0.0.1 at a port the system picks, and a client stub; registration and
// delivery streams through the shared client helpers (receiver.h). The including target
// links the service library.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bloc/delivery.h"
#include "bloc/glob_cfg.h"
#include "bloc/somebody.h"
#include "certgen/certgen.h"
#include "orvane.grpc.pb.h"
#include "service/handlers.h"
#include "service/server.h"
#include "tests/support/capture.h"
#include "tests/support/pem.h"
#include "tests/support/receiver.h"
#include "utilz/logz.h"
#include "utilz/timer.h"

namespace testsupport {

// The admin token of an in-process relay without TLS.
inline constexpr char kAdminToken[] = "test-admin-token-0123456789";

// A client certificate with its key, both PEM.
struct ClientIdentity {
  std::string certPEM;
  std::string keyPEM;
};

// A client certificate and key issued by `ca` for `id`.
inline ClientIdentity issueClient(const certgen::CertAndKey& ca, const std::string& id) {
  certgen::KeyPtr key = certgen::GenerateP256Key().value();
  return {certgen::SignClientCert(ca.cert_pem, ca.key_pem, key.get(), id).value(),
          privateKeyPEM(key.get())};
}

// A stub for the relay's TLS port on 127.0.0.1 that trusts `serverCertPEM` and presents
// `id` (none when null); with `ownConnection`, on a connection no other stub shares.
inline std::unique_ptr<messaging::MessagingService::Stub> tlsStub(
    int port, const std::string& serverCertPEM, const ClientIdentity* id,
    bool ownConnection = false) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = serverCertPEM;
  if (id) {
    opts.pem_cert_chain = id->certPEM;
    opts.pem_private_key = id->keyPEM;
  }
  grpc::ChannelArguments args;
  if (ownConnection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return messaging::MessagingService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::SslCredentials(opts), args));
}

class RelayFixture : public ::testing::Test {
 protected:
  // How start serves, beyond the core's options.
  struct Serve {
    // TLS 1.3 with client certificates; the core's TLS mode is then "self-signed".
    std::optional<service::TLSConfig> tls;
    // Runs after Init and before the server is built, its output not shown: settings
    // that Init does not take, connections the core makes at start.
    std::function<void()> configure;
    // Runs at stop, after the server stopped and before the worker pool drains: the
    // closing of what `configure` connected.
    std::function<void()> stopping;
  };

  void TearDown() override { stop(); }

  // Resets the core, initialises it with `opts`, and serves. Without TLS the relay takes
  // kAdminToken unless `opts` names another token, and stub_ talks to it; with TLS the
  // clients bring their certificates (tlsStub).
  void start(bloc::AppConfig opts, Serve how = {}) {
    if (!how.tls && opts.AdminToken.empty()) opts.AdminToken = kAdminToken;
    bloc::ResetForTest();
    stopping_ = how.stopping;
    {
      StdoutCapture quiet;
      bloc::Init(opts);
      if (how.tls) bloc::Config.TLSMode = "self-signed";
      if (how.configure) how.configure();
    }
    utilz::LogLevel = utilz::kLogNone;
    auto listening = service::Frontend::Listen("127.0.0.1", "0", how.tls, {});
    ASSERT_TRUE(listening.ok()) << listening.error().message();
    server_ = std::move(listening).value();
    server_->Open();
    server_->SetServing(true);
    port_ = server_->Port();
    if (how.tls) return;
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(16 << 20);  // the receive limit stays at the default
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                         grpc::InsecureChannelCredentials(), args);
    stub_ = messaging::MessagingService::NewStub(channel_);
  }

  // Stops the server, lets the worker pool finish what the calls left there, and resets
  // the core.
  void stop() {
    if (server_) server_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    server_.reset();
    if (stopping_) std::exchange(stopping_, nullptr)();
    utilz::DrainWorkers();
    bloc::ResetForTest();
  }

  // Registers through stub_ (with kAdminToken in the request unless `r` names a token)
  // and expects the relay to accept it.
  messaging::RegisterResponse registerClient(Registration r) {
    if (r.token.empty()) r.token = kAdminToken;
    return testsupport::registerClient(stub_.get(), r);
  }

  // Waits until the relay has finished writing the header and backlog of `clientID`'s
  // stream, so what is sent next goes out live. A client sees the last of its backlog
  // before the relay hears that the write completed; a message sent in between is
  // numbered, as it should be.
  void waitUntilLive(uint32_t clientID) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * kSlowdown;
    for (;;) {
      bloc::SomebodyPtr s = bloc::GetSomebody(clientID);
      ASSERT_NE(s, nullptr);
      if (s->delivery->Online() && !s->delivery->SendingCached()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stream never went live";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A delivery stream of `clientID` through stub_, read without a thread of its own.
  std::unique_ptr<CallbackReceiver> openStream(uint32_t clientID) {
    return std::make_unique<CallbackReceiver>(stub_.get(), clientID);
  }

  std::unique_ptr<service::Frontend> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<messaging::MessagingService::Stub> stub_;

 private:
  std::function<void()> stopping_;
};

}  // namespace testsupport
