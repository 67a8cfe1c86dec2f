#include "service/grpc_call.h"

#include <grpc/slice.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "transport/call.h"
#include "utilz/mutex.h"

namespace service {

namespace {

using Clock = std::chrono::steady_clock;

// Header fields that belong to HTTP/2 or to the gRPC protocol rather than to the call.
bool isProtocolField(std::string_view key) {
  return key.starts_with(':') || key == "content-type" || key == "te" || key == "grpc-timeout" ||
         key == "grpc-encoding" || key == "grpc-accept-encoding";
}

transport::Metadata requestMetadata(const grpc::ServerContextBase& ctx) {
  transport::Metadata out;
  for (const auto& [k, v] : ctx.client_metadata()) {
    std::string key(k.data(), k.size());
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (isProtocolField(key)) continue;
    out.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  return out;
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// The owner of a shared piece, held by the slice that refers to its bytes.
void releaseOwner(void* owner) { delete static_cast<std::shared_ptr<const void>*>(owner); }

const transport::Status kUnimplemented{transport::kUnimplemented, ""};
const transport::Status kCancelled{transport::kCancelled, "context canceled"};

// One call of a Dispatch method on libgrpc++. Owns itself from its start until
// libgrpc++ is done with it (OnDone); holders of the transport::Call may keep it longer,
// and then every method answers as for a call that is gone.
class GrpcCall final : public transport::Call,
                       public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using transport::Call::Write;

  using Reactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

  // The reactor for a call of `method` served by `entry`; both outlive the call.
  static Reactor* Start(grpc::CallbackServerContext* ctx, const std::string* method,
                        const Dispatch::Method* entry) {
    std::shared_ptr<GrpcCall> call(new GrpcCall(ctx, method, entry));
    {
      utilz::MutexLock lock(call->mu_);
      call->self_ = call;
      if (entry->requests == transport::Requests::kOne) {
        call->awaitingRequest_ = true;
        call->StartRead(&call->readBuf_);
      }
    }
    if (entry->requests == transport::Requests::kStream) entry->handler(call, std::string());
    return call.get();
  }

  GrpcCall(const GrpcCall&) = delete;
  GrpcCall& operator=(const GrpcCall&) = delete;

  // transport::Call
  const std::string& Method() const override { return method_; }
  const transport::Metadata& RequestMetadata() const override { return metadata_; }
  const std::string& PeerAddress() const override { return peer_; }
  const std::string& PeerCertificatePEM() const override { return certPEM_; }
  const std::string& PeerCertificateSHA256() const override { return certSHA256_; }
  Clock::time_point Deadline() const override { return deadline_; }

  void Read(ReadDone done) override {
    {
      utilz::MutexLock lock(mu_);
      if (entry_->requests == transport::Requests::kStream && !inputEnded_ && !cancelled_ &&
          !grpcFinished_ && !gone_ && !read_) {
        read_ = std::move(done);
        StartRead(&readBuf_);
        return;
      }
    }
    done(std::nullopt);
  }

  void SendInitialMetadata(transport::Metadata metadata) override {
    utilz::MutexLock lock(mu_);
    if (headerQueued_ || finishRequested_ || cancelled_ || gone_) return;
    headerQueued_ = true;
    out_.push_back(Outbound{.header = true, .metadata = std::move(metadata)});
    if (!busy_) startNextLocked();
  }

  void Write(transport::WireMessage message, WriteDone done) override {
    {
      utilz::MutexLock lock(mu_);
      if (!finishRequested_ && !cancelled_ && !gone_) {
        headerQueued_ = true;
        out_.push_back(Outbound{.message = std::move(message), .done = std::move(done)});
        if (!busy_) startNextLocked();
        return;
      }
    }
    done(false);
  }

  void Finish(transport::Status status, transport::Metadata trailers) override {
    {
      utilz::MutexLock lock(mu_);
      if (finishRequested_ || cancelled_ || gone_) return;
      finishRequested_ = true;
      finish_ = {std::move(status), std::move(trailers)};
      if (busy_ || !out_.empty()) return;  // goes out after the last write
      grpcFinished_ = true;
    }
    finishNow();
  }

  void OnCancel(std::function<void()> callback) override {
    {
      utilz::MutexLock lock(mu_);
      if (cancelReported_ || finishRequested_) return;
      if (!cancelled_) {
        onCancel_ = std::move(callback);
        return;
      }
      cancelReported_ = true;
    }
    callback();
  }

  void Cancel() override {
    std::shared_ptr<GrpcCall> keep;
    {
      utilz::MutexLock lock(mu_);
      if (gone_ || cancelled_ || grpcFinished_ || cancelling_) return;
      keep = self_;
      cancelling_ = true;
      canceller_ = std::this_thread::get_id();
    }
    // libgrpc++ may run the reactor's callbacks, OnDone too, inside TryCancel.
    ctx_->TryCancel();
    {
      utilz::MutexLock lock(mu_);
      cancelling_ = false;
      canceller_ = {};
    }
    idle_.notify_all();
  }

  // grpc::ServerBidiReactor
  void OnReadDone(bool ok) override {
    bool cancelled = !ok && ctx_->IsCancelled();
    if (cancelled) cancel();
    ReadDone done;
    std::optional<std::string> message;
    if (ok) message = flatten(readBuf_);
    readBuf_.Clear();
    {
      utilz::MutexLock lock(mu_);
      if (awaitingRequest_) {
        awaitingRequest_ = false;
        if (!ok && !cancelled) inputEnded_ = true;
      } else {
        done = std::move(read_);
        read_ = nullptr;
        if (!ok) inputEnded_ = true;
      }
    }
    if (done) {
      done(std::move(message));
      return;
    }
    if (entry_->requests != transport::Requests::kOne || cancelled) return;
    if (!message) {
      Finish(kUnimplemented, {});
      return;
    }
    std::shared_ptr<GrpcCall> self;
    {
      utilz::MutexLock lock(mu_);
      self = self_;
    }
    if (self) entry_->handler(std::move(self), std::move(*message));
  }

  void OnSendInitialMetadataDone(bool ok) override { completed(ok); }
  void OnWriteDone(bool ok) override { completed(ok); }
  void OnCancel() override { cancel(); }

  void OnDone() override {
    ReadDone read;
    std::deque<Outbound> failed;
    std::shared_ptr<GrpcCall> last;
    {
      utilz::MutexLock lock(mu_);
      gone_ = true;
      // A TryCancel on another thread still uses the context.
      while (cancelling_ && canceller_ != std::this_thread::get_id()) idle_.wait(lock);
      read = std::move(read_);
      read_ = nullptr;
      failed.swap(out_);
      if (current_) failed.push_front(std::move(*current_));
      current_.reset();
      onCancel_ = nullptr;
      last = std::move(self_);
    }
    if (read) read(std::nullopt);
    for (Outbound& o : failed) {
      if (o.done) o.done(false);
    }
    // `last` may hold the final reference: nothing touches the call after this.
  }

 private:
  struct Outbound {
    bool header = false;
    transport::Metadata metadata;  // of the header
    transport::WireMessage message;
    WriteDone done;
  };

  GrpcCall(grpc::CallbackServerContext* ctx, const std::string* method,
           const Dispatch::Method* entry)
      : ctx_(ctx),
        entry_(entry),
        method_(*method),
        metadata_(requestMetadata(*ctx)),
        peer_(GrpcPeerAddress(ctx->peer())),
        certPEM_(GrpcPeerCertificate(*ctx)),
        certSHA256_(certPEM_.empty() ? std::string() : certFingerprintSHA256(certPEM_)),
        deadline_(GrpcDeadline(*ctx)) {}

  // Starts the next outbound operation; one is in flight at a time.
  void startNextLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (out_.empty()) return;
    current_ = std::move(out_.front());
    out_.pop_front();
    busy_ = true;
    if (current_->header) {
      for (const auto& [k, v] : current_->metadata) ctx_->AddInitialMetadata(k, v);
      StartSendInitialMetadata();
      return;
    }
    writeBuf_ = GrpcByteBuffer(current_->message);
    StartWrite(&writeBuf_);
  }

  // The outbound operation in flight completed. A failure of a cancelled call reports
  // the cancel first, then the failed writes in order.
  void completed(bool ok) {
    std::optional<Outbound> done;
    std::deque<Outbound> failed;
    bool finish = false;
    {
      utilz::MutexLock lock(mu_);
      done = std::move(current_);
      current_.reset();
      busy_ = false;
      writeBuf_.Clear();
      if (ok && !cancelled_ && !gone_) {
        startNextLocked();
        if (!busy_ && finishRequested_ && !grpcFinished_) {
          grpcFinished_ = true;
          finish = true;
        }
      } else {
        failed.swap(out_);
      }
    }
    if (!ok && ctx_->IsCancelled()) cancel();
    if (done && done->done) done->done(ok);
    for (Outbound& o : failed) {
      if (o.done) o.done(false);
    }
    if (finish) finishNow();
    if (!ok) cancel();
  }

  // The call ended without the handler's Finish, or libgrpc++ says it is cancelled:
  // reports the cancel once and finishes the call with libgrpc++, which insists on a
  // Finish for every call.
  void cancel() {
    std::function<void()> callback;
    std::deque<Outbound> failed;
    bool finish = false;
    {
      utilz::MutexLock lock(mu_);
      if (cancelled_ || gone_) return;
      cancelled_ = true;
      if (!finishRequested_ && onCancel_) {
        callback = std::move(onCancel_);
        cancelReported_ = true;
      }
      onCancel_ = nullptr;
      failed.swap(out_);
      if (!grpcFinished_) {
        grpcFinished_ = true;
        finish = true;
        if (!finishRequested_) finish_ = {kCancelled, {}};
      }
    }
    for (Outbound& o : failed) {
      if (o.done) o.done(false);
    }
    if (callback) callback();
    if (finish) finishNow();
  }

  // Hands the Finish to libgrpc++. Runs once, on the thread that set grpcFinished_;
  // only that thread touches finish_ and the context's trailers from then on.
  void finishNow() {
    transport::Status status;
    transport::Metadata trailers;
    {
      utilz::MutexLock lock(mu_);
      status = std::move(finish_.first);
      trailers = std::move(finish_.second);
      for (const auto& [k, v] : trailers) ctx_->AddTrailingMetadata(k, v);
    }
    // libgrpc++ may run OnDone inside Finish: nothing touches the call after it.
    Reactor::Finish(ToGrpcStatus(status));
  }

  grpc::CallbackServerContext* const ctx_;  // valid until OnDone
  const Dispatch::Method* const entry_;
  const std::string& method_;  // the Dispatch entry's path
  const transport::Metadata metadata_;
  const std::string peer_;
  const std::string certPEM_;
  const std::string certSHA256_;
  const Clock::time_point deadline_;

  utilz::Mutex mu_;
  utilz::CondVar idle_;
  bool awaitingRequest_ ABSL_GUARDED_BY(mu_) = false;  // the read of a kOne request
  bool inputEnded_ ABSL_GUARDED_BY(mu_) = false;
  ReadDone read_ ABSL_GUARDED_BY(mu_);                    // the handler's read in flight
  bool headerQueued_ ABSL_GUARDED_BY(mu_) = false;        // header fields decided
  bool busy_ ABSL_GUARDED_BY(mu_) = false;                // an outbound operation in flight
  std::optional<Outbound> current_ ABSL_GUARDED_BY(mu_);  // that operation
  std::deque<Outbound> out_ ABSL_GUARDED_BY(mu_);         // the ones waiting behind it
  bool finishRequested_ ABSL_GUARDED_BY(mu_) = false;     // the handler's Finish came
  std::pair<transport::Status, transport::Metadata> finish_ ABSL_GUARDED_BY(mu_);
  bool grpcFinished_ ABSL_GUARDED_BY(mu_) = false;  // Finish handed to libgrpc++
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelReported_ ABSL_GUARDED_BY(mu_) = false;  // the OnCancel callback ran
  std::function<void()> onCancel_ ABSL_GUARDED_BY(mu_);
  bool cancelling_ ABSL_GUARDED_BY(mu_) = false;         // a TryCancel is running
  std::thread::id canceller_ ABSL_GUARDED_BY(mu_);       // on this thread
  bool gone_ ABSL_GUARDED_BY(mu_) = false;               // OnDone came
  std::shared_ptr<GrpcCall> self_ ABSL_GUARDED_BY(mu_);  // until OnDone
  grpc::ByteBuffer readBuf_;  // libgrpc++ fills it between StartRead and OnReadDone
  // libgrpc++ reads it between StartWrite and OnWriteDone.
  grpc::ByteBuffer writeBuf_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

GrpcDispatchService::GrpcDispatchService(Dispatch dispatch) : dispatch_(std::move(dispatch)) {
  int index = 0;
  for (const auto& [path, entry] : dispatch_.Methods()) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
    const std::string* method = &path;
    const Dispatch::Method* served = &entry;
    MarkMethodRawCallback(
        index++, new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                     [method, served](grpc::CallbackServerContext* ctx) {
                       return GrpcCall::Start(ctx, method, served);
                     }));
  }
}

grpc::ByteBuffer GrpcByteBuffer(const transport::WireMessage& message) {
  std::vector<grpc::Slice> slices;
  slices.reserve(message.Pieces().size());
  for (const transport::WireMessage::Piece& p : message.Pieces()) {
    if (!p.owner) {
      slices.emplace_back(p.copy);
      continue;
    }
    slices.emplace_back(const_cast<char*>(p.shared.data()), p.shared.size(), releaseOwner,
                        new std::shared_ptr<const void>(p.owner));
  }
  if (slices.empty()) slices.emplace_back();
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string GrpcPeerAddress(std::string_view peer) {
  if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return std::string(peer);
  const bool v6 = peer.starts_with("ipv6:");
  std::string_view rest = peer.substr(5);
  if (!v6) return std::string(rest);
  std::string out;
  for (std::string_view open : {"%5B", "%5b"}) {
    if (rest.starts_with(open)) {
      rest.remove_prefix(open.size());
      out = "[";
      break;
    }
  }
  for (std::string_view close : {"%5D", "%5d"}) {
    if (size_t at = rest.rfind(close); at != std::string_view::npos) {
      out.append(rest.substr(0, at)).append("]").append(rest.substr(at + close.size()));
      return out;
    }
  }
  out.append(rest);
  return out;
}

std::string GrpcPeerCertificate(const grpc::ServerContextBase& ctx) {
  std::shared_ptr<const grpc::AuthContext> ac = ctx.auth_context();
  if (!ac || !ac->IsPeerAuthenticated()) return "";
  std::vector<grpc::string_ref> certs = ac->FindPropertyValues("x509_pem_cert");
  if (certs.empty()) return "";
  return std::string(certs.front().data(), certs.front().size());
}

Clock::time_point GrpcDeadline(const grpc::ServerContextBase& ctx) {
  const auto deadline = ctx.deadline();
  const auto now = std::chrono::system_clock::now();
  if (deadline <= now) return Clock::now();
  const auto left = deadline - now;
  // libgrpc++ reports "no deadline" as a time far in the future.
  if (left > std::chrono::hours(24 * 365 * 100)) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

std::optional<AuthInfo> authenticateClientContext(const grpc::ServerContextBase& ctx) {
  return authenticateClientCertificate(GrpcPeerCertificate(ctx));
}

grpc::Status ToGrpcStatus(const transport::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

}  // namespace service
