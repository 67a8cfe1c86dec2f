// A gRPC C++ client for the transport's tests: calls any method with raw message bytes
// (grpc::GenericStub), one step at a time on a completion queue of its own.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace transport::testing {

struct Reply {
  grpc::Status status;
  std::vector<std::string> messages;
  std::multimap<std::string, std::string> initial;
  std::multimap<std::string, std::string> trailing;
};

inline grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string fromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

inline std::multimap<std::string, std::string> copyMetadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : md)
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// A channel without BDP probing, so that the client's windows stay at their initial
// size and a client that does not read holds back a known amount.
inline std::shared_ptr<grpc::Channel> plainChannel(int port, int maxReceive = -1) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetMaxReceiveMessageSize(maxReceive);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// One call, stepped by hand.
class StepCall {
 public:
  StepCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
           std::chrono::milliseconds timeout = std::chrono::seconds(20),
           const std::vector<std::pair<std::string, std::string>>& metadata = {})
      : stub_(channel) {
    ctx_.set_deadline(std::chrono::system_clock::now() + timeout);
    for (const auto& [k, v] : metadata) ctx_.AddMetadata(k, v);
    call_ = stub_.PrepareCall(&ctx_, method, &cq_);
    call_->StartCall(tag());
    started_ = next();
  }
  ~StepCall() {
    ctx_.TryCancel();
    if (!finished_) {
      grpc::Status ignored;
      call_->Finish(&ignored, tag());
      next();
    }
    cq_.Shutdown();
    void* t;
    bool ok;
    while (cq_.Next(&t, &ok)) {
    }
  }

  bool Write(const std::string& bytes) {
    if (!started_) return false;
    call_->Write(toBuffer(bytes), tag());
    return next();
  }
  bool WritesDone() {
    if (!started_) return false;
    call_->WritesDone(tag());
    return next();
  }
  // The next answer message; false at the end.
  bool Read(std::string* out) {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, tag());
    if (!next()) return false;
    *out = fromBuffer(buffer);
    return true;
  }
  // Reads what is left and the status.
  Reply Finish() {
    Reply reply;
    std::string m;
    while (Read(&m)) reply.messages.push_back(m);
    call_->Finish(&reply.status, tag());
    next();
    finished_ = true;
    reply.initial = copyMetadata(ctx_.GetServerInitialMetadata());
    reply.trailing = copyMetadata(ctx_.GetServerTrailingMetadata());
    return reply;
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  void* tag() { return reinterpret_cast<void*>(++tags_); }
  bool next() {
    void* t = nullptr;
    bool ok = false;
    cq_.Next(&t, &ok);
    return ok;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  intptr_t tags_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// Sends `requests`, closes the sending side and collects the answer.
inline Reply callMethod(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                        const std::vector<std::string>& requests,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20),
                        const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  StepCall call(channel, method, timeout, metadata);
  for (const auto& r : requests) {
    if (!call.Write(r)) break;
  }
  call.WritesDone();
  return call.Finish();
}

}  // namespace transport::testing
