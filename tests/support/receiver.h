// A delivery-stream client for end-to-end tests against a relay on 127.0.0.1: one
// GetMessages call on a connection of its own, optionally with a tiny receive window,
// and the checks of what a stream delivered.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.grpc.pb.h"
#include "tests/support/timing.h"

namespace testsupport {

using namespace std::chrono_literals;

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

// One GetMessages call. It reads only while its gate is open, so a closed gate is a
// client that stopped reading.
class Receiver {
 public:
  struct Got {
    uint32_t sender;
    uint32_t counter;
    uint64_t seq;
  };

  Receiver(int port, uint32_t clientID, bool slowReader, bool reading = true)
      : Receiver(channelTo(port, slowReader), clientID, reading) {}
  Receiver(std::shared_ptr<grpc::Channel> channel, uint32_t clientID, bool reading = true)
      : channel_(std::move(channel)),
        stub_(messaging::MessagingService::NewStub(channel_)),
        reading_(reading) {
    messaging::GetMessagesRequest req;
    req.set_rly_user_id(clientID);
    reader_ = stub_->GetMessages(&ctx_, req);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() { Cancel(); }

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
  void StartReading() {
    std::lock_guard lock(mu_);
    reading_ = true;
    cv_.notify_all();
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
  // Reads to the end of the call and returns its status.
  grpc::Status Ended() {
    StartReading();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s * kSlowdown, [&] { return ended_; });
    return status_;
  }
  bool HasEnded() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void Cancel() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    StartReading();
    thread_.join();
  }

 private:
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
      got_.push_back({m.from_rly_user_id(), m.sender_counter(), m.server_seq()});
      cv_.notify_all();
    }
    grpc::Status st = reader_->Finish();
    std::lock_guard lock(mu_);
    status_ = st;
    ended_ = true;
    headerDone_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<messaging::MessagingService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<messaging::Message>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_;
  bool headerDone_ = false;
  bool ended_ = false;
  grpc::Status status_;
  std::map<std::string, std::string> header_;
  std::vector<Got> got_;
};

inline std::vector<uint32_t> counters(const std::vector<Receiver::Got>& got) {
  std::vector<uint32_t> out;
  for (const auto& g : got) out.push_back(g.counter);
  return out;
}

inline uint64_t maxSeq(const std::vector<Receiver::Got>& got) {
  uint64_t top = 0;
  for (const auto& g : got) top = std::max(top, g.seq);
  return top;
}

// Numbered messages first, in ascending number, then live ones; counters of one sender
// strictly increasing.
inline void expectStreamOrder(const std::vector<Receiver::Got>& got) {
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
