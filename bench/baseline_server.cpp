// Bare fan-out server: the messaging.MessagingService shape in its smallest honest
// form, for comparing the relay against what the gRPC framework itself costs under the
// same load. Clients and channels live only in memory; no persistence, no queues for
// offline members, no authentication, no logging.
//
//   baseline_server [--host 127.0.0.1] [--port 19761]
//                   [--tls-cert PEM --tls-key PEM [--client-ca PEM]]
//
// With --tls-cert and --tls-key it serves TLS with gRPC's defaults (the relay restricts
// its contexts to TLS 1.3; so does this server, through the same OpenSSL configuration
// section), and with --client-ca it requires and verifies a client certificate, as the
// relay does in its certificate modes.
//
// RegisterClient numbers clients and channels, GetMessages opens the client's stream
// (a newer one replaces the older), SendMessage writes the message to every other
// channel member with an open stream and drops it for the rest, AckMessages clears
// nothing. The other calls answer UNIMPLEMENTED. gRPC's own health service answers
// grpc.health.v1.Health (SERVING; NOT_SERVING from the stop signal on), as in the relay.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane.grpc.pb.h"

namespace {

using messaging::Message;
using MessagePtr = std::shared_ptr<const Message>;

class Registry;

// One open GetMessages call. Messages wait in a deque and go out one write at a time.
// Owned by gRPC: it deletes itself in OnDone.
class Stream : public grpc::ServerWriteReactor<Message> {
 public:
  Stream(Registry* registry, uint32_t clientID, grpc::CallbackServerContext* ctx)
      : registry_(registry), clientID_(clientID) {
    ctx->AddInitialMetadata("total-count", "0");
    ctx->AddInitialMetadata("relay-id", std::to_string(clientID));
    ctx->AddInitialMetadata("first-seq", "-1");
    ctx->AddInitialMetadata("last-seq", "-1");
    writing_ = true;  // the header is the first write in flight
    StartSendInitialMetadata();
  }

  void Push(MessagePtr msg) {
    std::lock_guard lock(mu_);
    if (finished_) return;
    queue_.push_back(std::move(msg));
    if (!writing_) writeNextLocked();
  }

  void End(const grpc::Status& status) {
    std::lock_guard lock(mu_);
    endLocked(status);
  }

  void OnSendInitialMetadataDone(bool ok) override { written(ok); }
  void OnWriteDone(bool ok) override { written(ok); }
  void OnCancel() override { End({grpc::StatusCode::CANCELLED, "stream cancelled"}); }
  void OnDone() override;

 private:
  void written(bool ok) {
    std::lock_guard lock(mu_);
    writing_ = false;
    current_.reset();
    if (!ok) {
      endLocked({grpc::StatusCode::CANCELLED, "stream write failed"});
    } else if (!finished_ && !queue_.empty()) {
      writeNextLocked();
    }
  }

  void writeNextLocked() {
    current_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    StartWrite(current_.get());
  }

  void endLocked(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    queue_.clear();
    Finish(status);
  }

  Registry* registry_;
  const uint32_t clientID_;
  std::mutex mu_;
  std::deque<MessagePtr> queue_;
  MessagePtr current_;  // the message being written; kept alive until OnWriteDone
  bool writing_ = false;
  bool finished_ = false;
};

// A GetMessages call for a client nobody registered.
class Refused : public grpc::ServerWriteReactor<Message> {
 public:
  explicit Refused(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// Clients and channels, numbered from 1 (index id - 1).
class Registry {
 public:
  struct Client {
    std::vector<uint32_t> channels;
    Stream* stream = nullptr;
  };

  std::shared_mutex mu;
  std::unordered_map<std::string, uint32_t> clientIDs;   // user_uuid -> id
  std::unordered_map<std::string, uint32_t> channelIDs;  // channel uuid -> id
  std::vector<Client> clients;
  std::vector<std::vector<uint32_t>> members;  // channel -> client ids

  // Drops the client's stream if it is still this one.
  void Forget(uint32_t clientID, Stream* stream) {
    std::unique_lock lock(mu);
    Stream*& slot = clients[clientID - 1].stream;
    if (slot == stream) slot = nullptr;
  }
};

void Stream::OnDone() {
  registry_->Forget(clientID_, this);
  delete this;
}

class BareService final : public messaging::MessagingService::CallbackService {
 public:
  grpc::ServerUnaryReactor* RegisterClient(grpc::CallbackServerContext* ctx,
                                           const messaging::RegisterRequest* req,
                                           messaging::RegisterResponse* resp) override {
    {
      std::unique_lock lock(reg_.mu);
      auto [it, added] = reg_.clientIDs.try_emplace(req->user_uuid(), reg_.clients.size() + 1);
      if (added) reg_.clients.emplace_back();
      const uint32_t clientID = it->second;
      Registry::Client& client = reg_.clients[clientID - 1];
      for (const auto& sub : req->channel_subscriptions()) {
        auto [ch, created] = reg_.channelIDs.try_emplace(sub.uuid(), reg_.members.size() + 1);
        if (created) reg_.members.emplace_back();
        const uint32_t channelID = ch->second;
        if (std::find(client.channels.begin(), client.channels.end(), channelID) ==
            client.channels.end()) {
          client.channels.push_back(channelID);
          reg_.members[channelID - 1].push_back(clientID);
        }
        resp->add_channels(channelID);
      }
      resp->set_success(true);
      resp->set_relay_client_id(clientID);
    }
    return finishOK(ctx);
  }

  grpc::ServerWriteReactor<Message>* GetMessages(
      grpc::CallbackServerContext* ctx, const messaging::GetMessagesRequest* req) override {
    const uint32_t clientID = req->rly_user_id();
    std::unique_lock lock(reg_.mu);
    if (clientID == 0 || clientID > reg_.clients.size()) {
      return new Refused({grpc::StatusCode::NOT_FOUND, "client not found"});
    }
    auto* stream = new Stream(&reg_, clientID, ctx);
    Stream*& slot = reg_.clients[clientID - 1].stream;
    if (slot) slot->End({grpc::StatusCode::ABORTED, "superseded by a newer stream"});
    slot = stream;
    return stream;
  }

  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* ctx, const Message* req,
                                        messaging::SendResponse* resp) override {
    {
      std::shared_lock lock(reg_.mu);
      const uint32_t channelID = req->to_rly_chan_id();
      if (channelID == 0 || channelID > reg_.members.size()) {
        resp->set_error("channel not found");
      } else {
        MessagePtr msg;  // one copy of the request, shared by every recipient
        for (uint32_t member : reg_.members[channelID - 1]) {
          if (member == req->from_rly_user_id()) continue;
          Stream* stream = reg_.clients[member - 1].stream;
          if (!stream) continue;
          if (!msg) msg = std::make_shared<const Message>(*req);
          stream->Push(msg);
        }
      }
    }
    return finishOK(ctx);
  }

  grpc::ServerUnaryReactor* AckMessages(grpc::CallbackServerContext* ctx,
                                        const messaging::AckRequest*,
                                        messaging::AckResponse* resp) override {
    resp->set_success(true);
    resp->set_cleared_count(0);
    return finishOK(ctx);
  }

 private:
  static grpc::ServerUnaryReactor* finishOK(grpc::CallbackServerContext* ctx) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  Registry reg_;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: baseline_server [--host HOST] [--port N] "
               "[--tls-cert PEM --tls-key PEM [--client-ca PEM]]\n");
  std::exit(2);
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "baseline_server: cannot read %s\n", path);
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// TLS 1.3 only for every context made afterwards, as the relay does it.
void restrictToTLS13() {
  static const char kConf[] =
      "openssl_conf = base_init\n[base_init]\nssl_conf = base_ssl\n[base_ssl]\n"
      "system_default = base_tls\n[base_tls]\nProtocol = -SSLv3, -TLSv1, -TLSv1.1, -TLSv1.2\n";
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  CONF* conf = NCONF_new(nullptr);
  BIO* bio = BIO_new_mem_buf(kConf, -1);
  long line = 0;
  if (NCONF_load_bio(conf, bio, &line) <= 0 || CONF_modules_load(conf, nullptr, 0) <= 0) {
    std::fprintf(stderr, "baseline_server: OpenSSL refused the TLS 1.3 configuration\n");
    std::exit(1);
  }
  BIO_free(bio);
  NCONF_free(conf);
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC's locks are absl mutexes, which the distribution builds with lock-order
  // tracking on; with thousands of connections its lock graph costs more than the
  // work (it held a herd of 10,000 reconnecting clients at a core). Off, as in the relay.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string host = "127.0.0.1";
  int port = 19761;
  const char *certFile = nullptr, *keyFile = nullptr, *caFile = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) usage();
    if (std::strcmp(argv[i], "--tls-cert") == 0) {
      certFile = argv[++i];
    } else if (std::strcmp(argv[i], "--tls-key") == 0) {
      keyFile = argv[++i];
    } else if (std::strcmp(argv[i], "--client-ca") == 0) {
      caFile = argv[++i];
    } else if (std::strcmp(argv[i], "--host") == 0) {
      host = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) usage();
      port = static_cast<int>(v);
    } else {
      usage();
    }
  }
  if ((certFile == nullptr) != (keyFile == nullptr) || (caFile && !certFile)) usage();
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (certFile) {
    restrictToTLS13();
    grpc::SslServerCredentialsOptions opts(
        caFile ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
               : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    opts.pem_key_cert_pairs.push_back({slurp(keyFile), slurp(certFile)});
    if (caFile) opts.pem_root_certs = slurp(caFile);
    creds = grpc::SslServerCredentials(opts);
  }

  // Block the stop signals before gRPC starts its threads; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  BareService service;
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  const std::string address = host + ":" + std::to_string(port);
  int boundPort = 0;
  builder.AddListeningPort(address, creds, &boundPort);
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.SetMaxSendMessageSize(64 << 20);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || boundPort == 0) {
    std::fprintf(stderr, "baseline_server: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", host.c_str(), boundPort);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  if (auto* health = server->GetHealthCheckService()) health->SetServingStatus(false);
  // Open streams never end by themselves: give calls a moment, then cancel them.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  return 0;
}
