// The delivery-stream readers of the end-to-end tests (Receiver, a thread per stream;
// CallbackReceiver, for a thousand streams), with the checks of what a stream delivered. Also the
// client side of a relay on 127.0.0.1: its channels and the registration every test makes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane.grpc.pb.h"
#include "tests/support/timing.h"

namespace testsupport {

using namespace std::chrono_literals;

// A channel to the relay on 127.0.0.1:`port` on a connection of its own, optionally with
// a tiny receive window.
inline std::shared_ptr<grpc::Channel> channelTo(int port, bool slowReader) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 * (1 << 20));
  args.SetMaxSendMessageSize(16 * (1 << 20));
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  if (slowReader) {
    // A receiver with a 16 KiB window that never grows: what it does not read stays
    // with the relay.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  }
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// Where a registration carries the admin token.
enum class TokenIn { kField, kBearer, kAdminHeader };

// One RegisterClient request.
struct Registration {
  std::string uuid;
  std::vector<std::string> channels = {"room"};
  // The admin token; empty: none (a client certificate authenticates).
  std::string token;
  TokenIn tokenIn = TokenIn::kField;
  std::string relayAlias;
  // On every channel: notifications allowed by the admin, enabled by the user.
  bool notificationAllowed = false;
  bool notificationEnabled = false;
  // On every channel: the admin alias, this text followed by the channel's UUID.
  std::string channelAliasPrefix;
};

// Sends `r`; the call's status, its answer in `resp`.
inline grpc::Status tryRegister(messaging::MessagingService::Stub* stub, const Registration& r,
                                messaging::RegisterResponse* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
  messaging::RegisterRequest req;
  req.set_user_uuid(r.uuid);
  req.set_relay_alias(r.relayAlias);
  if (!r.token.empty()) {
    switch (r.tokenIn) {
      case TokenIn::kField:
        req.set_auth_token(r.token);
        break;
      case TokenIn::kBearer:
        ctx.AddMetadata("authorization", "Bearer " + r.token);
        break;
      case TokenIn::kAdminHeader:
        ctx.AddMetadata("x-admin-token", r.token);
        break;
    }
  }
  for (const std::string& c : r.channels) {
    auto* sub = req.add_channel_subscriptions();
    sub->set_uuid(c);
    if (r.notificationAllowed) sub->mutable_admin_metadata()->set_notification_allowed(true);
    if (r.notificationEnabled) sub->mutable_user_metadata()->set_notification_enabled(true);
    if (!r.channelAliasPrefix.empty()) {
      sub->mutable_admin_metadata()->set_alias(r.channelAliasPrefix + c);
    }
  }
  return stub->RegisterClient(&ctx, req, resp);
}

// Registers as `r` says and expects the relay to accept it; its answer.
inline messaging::RegisterResponse registerClient(messaging::MessagingService::Stub* stub,
                                                  const Registration& r) {
  messaging::RegisterResponse resp;
  grpc::Status st = tryRegister(stub, r, &resp);
  EXPECT_TRUE(st.ok()) << r.uuid << ": " << st.error_message();
  EXPECT_TRUE(resp.success()) << r.uuid;
  return resp;
}

// The ID of the first channel of a registration's answer, 0 when it has none.
inline uint32_t firstChannel(const messaging::RegisterResponse& resp) {
  return resp.channels_size() ? resp.channels(0) : 0;
}

// Sends one message to a channel, with a deadline; true when the relay took it.
inline bool trySend(messaging::MessagingService::Stub* stub, uint32_t from, uint32_t channel,
                    uint32_t counter, std::string data) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
  messaging::Message m;
  m.set_from_rly_user_id(from);
  m.set_to_rly_chan_id(channel);
  m.set_sender_counter(counter);
  m.set_data(std::move(data));
  messaging::SendResponse resp;
  return stub->SendMessage(&ctx, m, &resp).ok() && resp.error().empty();
}

// Acknowledges up to `seq`, with a deadline; the count cleared, -1 when the call failed.
inline int tryAck(messaging::MessagingService::Stub* stub, uint32_t client, uint64_t seq) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
  messaging::AckRequest req;
  req.set_rly_user_id(client);
  req.set_last_seq(seq);
  messaging::AckResponse resp;
  if (!stub->AckMessages(&ctx, req, &resp).ok() || !resp.success()) return -1;
  return static_cast<int>(resp.cleared_count());
}

// What a stream delivered, message by message.
struct ReceivedMessage {
  uint32_t sender;
  uint32_t counter;
  uint64_t seq;
  std::string data;
  uint32_t options;
};

// What one GetMessages call brought, as its readers record it under mu_: the header, the
// messages and the end, with the waits the tests use on them.
class StreamRecord {
 public:
  using Got = ReceivedMessage;

  // The header; empty when the call ended without one.
  std::map<std::string, std::string> Header() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s * kSlowdown, [&] { return headerDone_; });
    return header_;
  }
  int TotalCount() {
    auto h = Header();
    return h.count("total-count") ? std::stoi(h["total-count"]) : -1;
  }
  // Waits until `pred(messages so far)` holds or the call ended.
  template <typename Pred>
  std::vector<Got> WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s * kSlowdown) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return ended_ || pred(got_); });
    return got_;
  }
  std::vector<Got> WaitFor(size_t n) {
    return WaitUntil([n](const std::vector<Got>& g) { return g.size() >= n; });
  }
  std::vector<Got> Messages() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool HasEnded() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // When the call ended; meaningful once HasEnded().
  std::chrono::steady_clock::time_point EndedAt() {
    std::lock_guard lock(mu_);
    return endedAt_;
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool headerDone_ = false;  // the header arrived or the call ended without one
  bool ended_ = false;
  std::chrono::steady_clock::time_point endedAt_;
  grpc::Status status_;
  std::map<std::string, std::string> header_;
  std::vector<Got> got_;
};

// One GetMessages call read by a thread of its own. It reads only while its gate is open,
// so a closed gate is a client that stopped reading (what it does not take stays in its
// window, then with the relay).
class Receiver : public StreamRecord {
 public:
  // On a connection of its own (channelTo).
  Receiver(int port, uint32_t clientID, bool slowReader, bool reading = true)
      : Receiver(channelTo(port, slowReader), clientID, reading) {}
  // On `channel`, which it keeps.
  Receiver(std::shared_ptr<grpc::Channel> channel, uint32_t clientID, bool reading = true)
      : channel_(std::move(channel)), stub_(messaging::MessagingService::NewStub(channel_)) {
    open(stub_.get(), clientID, reading);
  }
  // Through `stub`, which must outlive the receiver.
  Receiver(messaging::MessagingService::Stub* stub, uint32_t clientID, bool reading = true) {
    open(stub, clientID, reading);
  }
  ~Receiver() { Cancel(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  void StartReading() {
    std::lock_guard lock(mu_);
    reading_ = true;
    cv_.notify_all();
  }
  // Reads to the end of the call and returns its status.
  grpc::Status Ended() {
    StartReading();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s * kSlowdown, [&] { return ended_; });
    return status_;
  }
  // Cancels the call and waits for its end.
  void Cancel() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    StartReading();
    thread_.join();
  }

 private:
  void open(messaging::MessagingService::Stub* stub, uint32_t clientID, bool reading) {
    reading_ = reading;
    messaging::GetMessagesRequest req;
    req.set_rly_user_id(clientID);
    reader_ = stub->GetMessages(&ctx_, req);
    thread_ = std::thread([this] { run(); });
  }
  void run() {
    reader_->WaitForInitialMetadata();
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : ctx_.GetServerInitialMetadata()) {
        header_[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      }
      headerDone_ = true;
      cv_.notify_all();
    }
    messaging::Message m;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return reading_; });
      }
      if (!reader_->Read(&m)) break;
      std::lock_guard lock(mu_);
      got_.push_back(
          {m.from_rly_user_id(), m.sender_counter(), m.server_seq(), m.data(), m.options()});
      cv_.notify_all();
    }
    const auto endedAt = std::chrono::steady_clock::now();
    grpc::Status st = reader_->Finish();
    std::lock_guard lock(mu_);
    status_ = st;
    ended_ = true;
    endedAt_ = endedAt;
    headerDone_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<messaging::MessagingService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<messaging::Message>> reader_;
  std::thread thread_;
  bool reading_ = true;  // guarded by mu_
};

// One GetMessages call read through the callback API, for tests that hold many streams:
// no thread of its own. Its reads run on gRPC's few callback threads, which under a
// sanitizer read far slower than a thread per stream; a test of how fast a client reads
// uses Receiver.
class CallbackReceiver : public grpc::ClientReadReactor<messaging::Message>, public StreamRecord {
 public:
  // On a connection of its own (channelTo).
  CallbackReceiver(int port, uint32_t clientID, bool slowReader, bool reading = true)
      : CallbackReceiver(channelTo(port, slowReader), clientID, reading) {}
  // On `channel`, which it keeps.
  CallbackReceiver(std::shared_ptr<grpc::Channel> channel, uint32_t clientID, bool reading = true)
      : channel_(std::move(channel)), stub_(messaging::MessagingService::NewStub(channel_)) {
    open(stub_.get(), clientID, reading);
  }
  // Through `stub`, which must outlive the receiver.
  CallbackReceiver(messaging::MessagingService::Stub* stub, uint32_t clientID,
                   bool reading = true) {
    open(stub, clientID, reading);
  }
  ~CallbackReceiver() override { Cancel(); }
  CallbackReceiver(const CallbackReceiver&) = delete;
  CallbackReceiver& operator=(const CallbackReceiver&) = delete;

  // Whether the header (or the end) came before `deadline`.
  bool WaitHeader(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return headerDone_; });
  }
  bool HasHeader() {
    std::lock_guard lock(mu_);
    return headerDone_ && headerArrived_;
  }
  void StartReading() {
    bool read = false;
    {
      std::lock_guard lock(mu_);
      reading_ = true;
      if (!readPending_ && !lastReadFailed_) read = readPending_ = true;
    }
    if (read) StartRead(&msg_);
  }
  // Reads to the end of the call and returns its status.
  grpc::Status Ended() {
    StartReading();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s * kSlowdown, [&] { return ended_; });
    return status_;
  }
  // The status once the call ended before `deadline` (reading on to its end).
  std::optional<grpc::Status> EndedBy(std::chrono::steady_clock::time_point deadline) {
    StartReading();
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return ended_; })) return std::nullopt;
    return status_;
  }
  // Asks for the call's end without waiting for it.
  void RequestCancel() {
    ctx_.TryCancel();
    StartReading();
  }
  // Cancels the call and waits for its end.
  void Cancel() {
    ctx_.TryCancel();
    StartReading();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (ok) {
      for (const auto& [k, v] : ctx_.GetServerInitialMetadata()) {
        header_[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      }
    }
    headerArrived_ = ok;
    headerDone_ = true;
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    bool again = false;
    {
      std::lock_guard lock(mu_);
      readPending_ = false;
      if (!ok) {
        lastReadFailed_ = true;  // no read starts after this one: the hold can go
      } else {
        got_.push_back({msg_.from_rly_user_id(), msg_.sender_counter(), msg_.server_seq(),
                        msg_.data(), msg_.options()});
        again = readPending_ = reading_;
      }
      cv_.notify_all();
    }
    if (again) StartRead(&msg_);
    if (!ok) RemoveHold();
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(mu_);
    status_ = s;
    ended_ = true;
    endedAt_ = std::chrono::steady_clock::now();
    headerDone_ = true;
    cv_.notify_all();
  }

 private:
  void open(messaging::MessagingService::Stub* stub, uint32_t clientID, bool reading) {
    req_.set_rly_user_id(clientID);
    stub->async()->GetMessages(&ctx_, &req_, this);
    {
      std::lock_guard lock(mu_);
      reading_ = reading;
      readPending_ = reading;
    }
    // Until a read fails, the call does not end (OnDone) even when its status is in: a
    // closed gate may still open and start a read.
    AddHold();
    if (reading) StartRead(&msg_);
    StartCall();
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<messaging::MessagingService::Stub> stub_;
  grpc::ClientContext ctx_;
  messaging::GetMessagesRequest req_;
  messaging::Message msg_;  // the read in flight writes it
  // Guarded by mu_.
  bool reading_ = false;
  bool readPending_ = false;
  bool lastReadFailed_ = false;
  bool headerArrived_ = false;
};

inline std::vector<uint32_t> counters(const std::vector<ReceivedMessage>& got) {
  std::vector<uint32_t> out;
  for (const auto& g : got) out.push_back(g.counter);
  return out;
}

inline uint64_t maxSeq(const std::vector<ReceivedMessage>& got) {
  uint64_t top = 0;
  for (const auto& g : got) top = std::max(top, g.seq);
  return top;
}

// Numbered messages first, in ascending number, then live ones; counters of one sender
// strictly increasing.
inline void expectStreamOrder(const std::vector<ReceivedMessage>& got) {
  bool live = false;
  uint64_t lastSeq = 0;
  std::map<uint32_t, uint32_t> lastCounter;
  for (const auto& g : got) {
    if (g.seq == 0) {
      live = true;
    } else {
      EXPECT_FALSE(live) << "numbered " << g.seq << " after a live message";
      EXPECT_GT(g.seq, lastSeq);
      lastSeq = g.seq;
    }
    auto it = lastCounter.find(g.sender);
    if (it != lastCounter.end()) {
      EXPECT_GT(g.counter, it->second) << "sender " << g.sender << " out of order";
    }
    lastCounter[g.sender] = g.counter;
  }
}

}  // namespace testsupport
