#include "service/attachment_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bloc/glob_cfg.h"
#include "service/grpc_call.h"
#include "service/interceptors.h"
#include "service/server.h"
#include "service/wire.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"
#include "utilz/strings.h"
#include "utilz/timer.h"

namespace service {

namespace {

constexpr std::string_view kTag = "Attachment";

// Never destroyed: a reactor may finish on a worker thread while the process exits.
const std::string& sendMethod() {
  static const std::string* path = new std::string(methodPath("SendAttachment"));
  return *path;
}

const std::string& getMethod() {
  static const std::string* path = new std::string(methodPath("GetAttachment"));
  return *path;
}

std::string trimmed(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

// Why a call's context ended.
std::string contextError(const grpc::CallbackServerContext& ctx) {
  return ctx.deadline() <= std::chrono::system_clock::now() ? "context deadline exceeded"
                                                            : "context canceled";
}

// The transfer ID of a request, trimmed; a refusal for a missing or too long one.
grpc::Status transferIDOf(const std::string& raw, std::string* id) {
  *id = trimmed(raw);
  if (id->empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "transfer_id is required"};
  if (id->size() > bloc::kMaxTransferIDBytes) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            fmt::format("transfer_id is longer than {} bytes", bloc::kMaxTransferIDBytes)};
  }
  return grpc::Status::OK;
}

// --- idle calls ----------------------------------------------------------------------

// Ends a call that makes no progress: once Touch() has not been called for `timeout`,
// the call is cancelled (TryCancel), which fails its pending read or write, and the
// reactor finishes as for a broken connection. The reactor calls Stop() in OnDone,
// before the context goes away; after Stop() the context is never touched.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  static std::shared_ptr<IdleWatch> Start(grpc::CallbackServerContext* ctx,
                                          std::chrono::nanoseconds timeout, std::string what) {
    auto w = std::shared_ptr<IdleWatch>(new IdleWatch(ctx, timeout, std::move(what)));
    utilz::MutexLock lock(w->mu_);
    w->armLocked(timeout);
    return w;
  }

  void Touch() { last_.store(now()); }

  void Stop() {
    utilz::MutexLock lock(mu_);
    ctx_ = nullptr;
    if (timer_) timer_->Stop();
    // A cancel in progress still uses the context, unless this runs inside it.
    if (canceller_ == std::this_thread::get_id()) return;
    while (cancelling_) idle_.wait(lock);
  }

 private:
  using Clock = std::chrono::steady_clock;

  IdleWatch(grpc::CallbackServerContext* ctx, std::chrono::nanoseconds timeout, std::string what)
      : ctx_(ctx), timeout_(timeout), what_(std::move(what)), last_(now()) {}

  static int64_t now() { return Clock::now().time_since_epoch().count(); }

  void armLocked(std::chrono::nanoseconds delay) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::weak_ptr<IdleWatch> weak = weak_from_this();
    timer_ = utilz::AfterFunc(delay, [weak] {
      if (auto self = weak.lock()) self->check();
    });
  }

  void check() {
    grpc::CallbackServerContext* ctx = nullptr;
    {
      utilz::MutexLock lock(mu_);
      if (!ctx_) return;
      const auto idle = Clock::duration(now() - last_.load());
      if (idle < timeout_) {
        armLocked(timeout_ - idle);
        return;
      }
      ctx = ctx_;
      ctx_ = nullptr;
      cancelling_ = true;
      canceller_ = std::this_thread::get_id();
    }
    utilz::Logv(kTag, "Ending {}: idle for {}s", what_,
                std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    ctx->TryCancel();
    {
      utilz::MutexLock lock(mu_);
      cancelling_ = false;
      canceller_ = {};
    }
    idle_.notify_all();
  }

  utilz::Mutex mu_;
  utilz::CondVar idle_;
  grpc::CallbackServerContext* ctx_ ABSL_GUARDED_BY(mu_);  // null once stopped or cancelled
  utilz::TimerHandle timer_ ABSL_GUARDED_BY(mu_);
  bool cancelling_ ABSL_GUARDED_BY(mu_) = false;    // TryCancel is running
  std::thread::id canceller_ ABSL_GUARDED_BY(mu_);  // the thread running it
  const std::chrono::nanoseconds timeout_;
  const std::string what_;
  std::atomic<int64_t> last_;  // steady-clock ticks of the latest progress
};

// --- upload buffer -------------------------------------------------------------------

// The data of one upload in arrival order. A large chunk is kept as the string it
// arrived in (moved, not copied); small chunks are packed into pieces of at most
// kPieceBytes. So neither many tiny chunks nor a growing array cost much more than
// the data itself.
class UploadBuffer {
 public:
  void Append(std::string&& data) {
    size_ += data.size();
    if (data.size() >= kOwnPieceBytes) {
      pieces_.push_back(std::move(data));
      tailOpen_ = false;
      return;
    }
    if (!tailOpen_ || pieces_.back().size() + data.size() > kPieceBytes) {
      pieces_.emplace_back();
      tailOpen_ = true;
    }
    pieces_.back().append(data);
  }

  size_t size() const { return size_; }

  // The whole data as one string exactly size() long. Pieces are released as they
  // are copied, so the peak is the data plus one piece.
  std::string Take() {
    std::string out;
    if (pieces_.size() == 1) {
      out = std::move(pieces_.front());
      out.shrink_to_fit();
    } else {
      out.reserve(size_);
      for (std::string& piece : pieces_) {
        out.append(piece);
        std::string().swap(piece);
      }
    }
    pieces_.clear();
    size_ = 0;
    tailOpen_ = false;
    return out;
  }

 private:
  static constexpr size_t kOwnPieceBytes = 64 << 10;
  static constexpr size_t kPieceBytes = 1 << 20;

  std::vector<std::string> pieces_;
  size_t size_ = 0;
  bool tailOpen_ = false;  // pieces_.back() takes small chunks
};

// --- SendAttachment ------------------------------------------------------------------

// One upload. Reads one chunk at a time; the store at the end runs on the worker pool
// (it copies the whole attachment once). Exactly one Finish on every path: a pending
// read always completes, also when the call is cancelled.
class UploadReactor final : public grpc::ServerReadReactor<messaging::AttachmentChunk> {
 public:
  UploadReactor(grpc::CallbackServerContext* ctx, const grpc::Status& refused,
                std::optional<AuthInfo> auth)
      : ctx_(ctx), auth_(std::move(auth)) {
    if (!refused.ok()) {
      finish(refused);
      return;
    }
    idle_ = IdleWatch::Start(ctx, bloc::Config.AttachmentIdleTimeout, "idle upload");
    StartRead(&chunk_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // gRPC marks the context cancelled before reporting a read that failed with the
      // stream, so a clean end of the client's side is told apart here.
      if (ctx_->IsCancelled()) {
        finish({grpc::StatusCode::INTERNAL, "recv error: " + contextError(*ctx_)});
      } else if (!blob_) {
        finish({grpc::StatusCode::INVALID_ARGUMENT, "no chunks received"});
      } else {
        utilz::Go([this] { store(); });
      }
      return;
    }
    idle_->Touch();
    if (grpc::Status refused = accept(); !refused.ok()) {
      finish(refused);
      return;
    }
    StartRead(&chunk_);
  }

  void OnDone() override {
    if (idle_) idle_->Stop();
    delete this;
  }

 private:
  // Takes in chunk_; a non-OK status ends the upload.
  grpc::Status accept() {
    std::string id;
    if (grpc::Status bad = transferIDOf(chunk_.transfer_id(), &id); !bad.ok()) return bad;
    if (transferID_.empty()) {
      transferID_ = std::move(id);
    } else if (id != transferID_) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "transfer_id mismatch"};
    }

    if (!blob_) {
      if (grpc::Status refused = acceptFirst(); !refused.ok()) return refused;
    } else if (bloc::AttachmentUploadCancelled(transferID_, ticket_)) {
      return cancelled();
    }

    if (!chunk_.chunk_data().empty()) {
      buffer_.Append(std::move(*chunk_.mutable_chunk_data()));
      if (static_cast<int64_t>(buffer_.size()) > bloc::Config.AttachmentMaxBytes) {
        return {grpc::StatusCode::RESOURCE_EXHAUSTED, "attachment too large"};
      }
    }
    return grpc::Status::OK;
  }

  // The first chunk carries the metadata; it is checked before anything is reserved.
  grpc::Status acceptFirst() {
    if (chunk_.sequence_number() != 0) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "first chunk must include metadata"};
    }
    const uint32_t from = chunk_.from_rly_user_id();
    const uint32_t channel = chunk_.to_rly_chan_id();
    if (from == 0 || channel == 0) {
      return {grpc::StatusCode::INVALID_ARGUMENT,
              "from_rly_user_id and to_rly_chan_id are required"};
    }
    if (chunk_.total_bytes() != 0 &&
        static_cast<int64_t>(chunk_.total_bytes()) > bloc::Config.AttachmentMaxBytes) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "attachment too large"};
    }
    if (!AuthorizeClientID(auth_, from, "SendAttachment")) {
      return {grpc::StatusCode::PERMISSION_DENIED, "missing required permission"};
    }
    if (bloc::ValidateAttachmentSender(from, channel)) {
      return {grpc::StatusCode::PERMISSION_DENIED, "attachment sender not authorized"};
    }
    if (utilz::Error err = bloc::ReserveAttachmentUpload(transferID_, from, &ticket_)) {
      if (err.Is(bloc::ErrAttachmentAlreadyExists)) {
        return {grpc::StatusCode::ALREADY_EXISTS, "attachment already exists"};
      }
      if (err.Is(bloc::ErrAttachmentUploadLimit)) {
        return {grpc::StatusCode::RESOURCE_EXHAUSTED, "attachment upload limit reached"};
      }
      return {grpc::StatusCode::INVALID_ARGUMENT, "attachment reservation failed"};
    }
    blob_ = std::make_shared<bloc::AttachmentBlob>();
    blob_->TransferID = transferID_;
    blob_->ChannelID = channel;
    blob_->FromUserID = from;
    blob_->TotalBytes = chunk_.total_bytes();
    blob_->CreatedAt = bloc::AttachmentNow();
    return grpc::Status::OK;
  }

  // The client ended its side: store the attachment (on a worker).
  void store() {
    blob_->Data = buffer_.Take();
    const size_t bytes = blob_->Data.size();
    if (static_cast<int64_t>(bytes) > bloc::Config.AttachmentMaxBytes) {
      finish({grpc::StatusCode::RESOURCE_EXHAUSTED, "attachment too large"});
      return;
    }
    const uint32_t channel = blob_->ChannelID;
    const uint32_t from = blob_->FromUserID;
    utilz::Error err = bloc::StoreAttachment(std::move(blob_), ticket_);
    if (!err) {
      utilz::Logv(kTag, "Stored attachment {} ({} bytes, channel={}, from={})", transferID_, bytes,
                  channel, from);
      finish(grpc::Status::OK);
    } else if (err.Is(bloc::ErrAttachmentAlreadyExists)) {
      finish({grpc::StatusCode::ALREADY_EXISTS, "attachment already exists"});
    } else if (err.Is(bloc::ErrAttachmentStorageFull)) {
      finish({grpc::StatusCode::RESOURCE_EXHAUSTED, "attachment storage full"});
    } else if (err.Is(bloc::ErrAttachmentCancelled)) {
      finish(cancelled());
    } else {
      finish({grpc::StatusCode::INTERNAL, "failed to store attachment"});
    }
  }

  grpc::Status cancelled() const {
    utilz::Logv(kTag, "Upload of attachment {} cancelled by its uploader", transferID_);
    return {grpc::StatusCode::CANCELLED, "attachment upload cancelled"};
  }

  // The one exit: frees this upload's reservation if a store did not (only this
  // upload's ticket frees it), logs a failure and finishes. Nothing touches the
  // reactor after Finish.
  void finish(const grpc::Status& status) {
    if (ticket_ != 0) {
      bloc::ReleaseAttachmentUpload(transferID_, ticket_);
      ticket_ = 0;
    }
    blob_.reset();
    LogStreamError(sendMethod(), status);
    utilz::metrics::CountCall("SendAttachment", status.error_code());
    Finish(status);
  }

  grpc::CallbackServerContext* const ctx_;
  const std::optional<AuthInfo> auth_;  // the caller, in the certificate modes
  messaging::AttachmentChunk chunk_;    // the read in flight; gRPC fills it until OnReadDone
  std::string transferID_;              // of the first chunk
  std::shared_ptr<bloc::AttachmentBlob> blob_;  // from the accepted first chunk on
  UploadBuffer buffer_;
  bloc::UploadTicket ticket_ = 0;    // the reservation under transferID_, 0 when none
  std::shared_ptr<IdleWatch> idle_;  // from the first read on
};

// --- GetAttachment -------------------------------------------------------------------

// One download: one write in flight, the next chunk started from OnWriteDone.
class DownloadReactor final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // Finishes at once with `refused`.
  DownloadReactor(grpc::CallbackServerContext* ctx, const grpc::Status& refused) : ctx_(ctx) {
    finish(refused);
  }

  DownloadReactor(grpc::CallbackServerContext* ctx, bloc::AttachmentBlobPtr blob, uint32_t userID,
                  size_t chunkBytes)
      : ctx_(ctx),
        blob_(std::move(blob)),
        userID_(userID),
        chunkBytes_(chunkBytes),
        totalChunks_(static_cast<uint32_t>((blob_->Data.size() + chunkBytes - 1) / chunkBytes)) {
    idle_ = IdleWatch::Start(ctx, bloc::Config.AttachmentIdleTimeout, "idle download");
    writeNext();
  }

  void OnWriteDone(bool ok) override {
    if (idle_) idle_->Touch();
    if (!ok) {
      // gRPC keeps the reason to itself unless the call ended.
      finish({grpc::StatusCode::INTERNAL,
              "send error: " + (ctx_->IsCancelled() ? contextError(*ctx_)
                                                    : std::string("stream write failed"))});
      return;
    }
    if (++next_ < totalChunks_) {
      writeNext();
      return;
    }
    utilz::Logv(kTag, "Served attachment {} ({} bytes in {} chunks to user {})", blob_->TransferID,
                blob_->Data.size(), totalChunks_, userID_);
    finish(grpc::Status::OK);
  }

  void OnDone() override {
    if (idle_) idle_->Stop();
    delete this;
  }

 private:
  void writeNext() {
    wire_ = encodeDownloadChunk(blob_, next_, totalChunks_, chunkBytes_);
    StartWrite(&wire_);
  }

  void finish(const grpc::Status& status) {
    LogStreamError(getMethod(), status);
    utilz::metrics::CountCall("GetAttachment", status.error_code());
    Finish(status);
  }

  grpc::CallbackServerContext* const ctx_;
  const bloc::AttachmentBlobPtr blob_;  // held until the download ends, even if removed
  const uint32_t userID_ = 0;
  const size_t chunkBytes_ = 0;
  const uint32_t totalChunks_ = 0;
  uint32_t next_ = 0;                // index of the chunk in flight
  grpc::ByteBuffer wire_;            // the write in flight; gRPC reads it until OnWriteDone
  std::shared_ptr<IdleWatch> idle_;  // ends a download whose reader takes nothing
};

// The download's checks, in order; OK with the blob and its chunk size to serve.
grpc::Status prepareDownload(const messaging::GetAttachmentRequest& req,
                             bloc::AttachmentBlobPtr* blob) {
  std::string id;
  if (grpc::Status bad = transferIDOf(req.transfer_id(), &id); !bad.ok()) return bad;
  if (req.rly_user_id() == 0) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "rly_user_id is required"};
  }
  const grpc::Status notFound{grpc::StatusCode::NOT_FOUND, "attachment not found or expired"};
  *blob = bloc::GetAttachment(id);
  if (!*blob) return notFound;
  if (bloc::ValidateAttachmentReceiver(req.rly_user_id(), (*blob)->ChannelID)) {
    return {grpc::StatusCode::PERMISSION_DENIED, "attachment access denied"};
  }
  if ((*blob)->Data.empty()) return notFound;
  return grpc::Status::OK;
}

// --- wire form -----------------------------------------------------------------------

// A shared reference to a blob, owned by a gRPC slice of its data.
void releaseBlobRef(void* ref) { delete static_cast<bloc::AttachmentBlobPtr*>(ref); }

}  // namespace

grpc::ServerReadReactor<messaging::AttachmentChunk>* SendAttachmentCall(
    grpc::CallbackServerContext* ctx, messaging::SendResponse*) {
  std::optional<AuthInfo> auth;
  grpc::Status refused = AuthorizeStream(*ctx, sendMethod(), &auth);
  return new UploadReactor(ctx, refused, std::move(auth));
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* GetAttachmentCall(grpc::CallbackServerContext* ctx,
                                                              const grpc::ByteBuffer* request) {
  std::optional<AuthInfo> auth;
  grpc::Status status = AuthorizeStream(*ctx, getMethod(), &auth);
  messaging::GetAttachmentRequest req;
  if (status.ok()) {
    grpc::ByteBuffer copy(*request);  // shares the slices; parsing consumes the copy
    status = grpc::SerializationTraits<messaging::GetAttachmentRequest>::Deserialize(&copy, &req);
  }
  if (status.ok() && req.rly_user_id() != 0 &&
      !AuthorizeClientID(auth, req.rly_user_id(), "GetAttachment")) {
    status = {grpc::StatusCode::PERMISSION_DENIED, "missing required permission"};
  }
  bloc::AttachmentBlobPtr blob;
  if (status.ok()) status = prepareDownload(req, &blob);
  if (!status.ok()) return new DownloadReactor(ctx, status);
  size_t chunkBytes =
      downloadChunkBytes(bloc::Config.AttachmentChunkBytes, blob->TransferID.size());
  return new DownloadReactor(ctx, std::move(blob), req.rly_user_id(), chunkBytes);
}

transport::Status CancelAttachmentCall(const transport::Call& call,
                                       const messaging::CancelAttachmentRequest& req,
                                       const std::optional<AuthInfo>& auth,
                                       messaging::SendResponse* resp) {
  if (transport::Status st = ContextCheck(call, "CancelAttachment"); !IsOK(st)) return st;
  std::string id;
  if (transport::Status bad = FromGrpcStatus(transferIDOf(req.transfer_id(), &id)); !IsOK(bad)) {
    if (!id.empty()) return bad;  // too long
    resp->set_error(bad.message);
  } else if (req.rly_user_id() == 0) {
    resp->set_error("rly_user_id is required");
  } else if (!AuthorizeClientID(auth, req.rly_user_id(), "CancelAttachment")) {
    resp->set_error(bloc::ErrAttachmentUnauthorized.message());
  } else if (utilz::Error err = bloc::CancelAttachment(id, req.rly_user_id())) {
    resp->set_error(err.message());
  }
  return {};
}

size_t downloadChunkBytes(int64_t configured, size_t transferIDBytes) {
  int64_t chunk = configured > 0 ? configured : bloc::kDefaultAttachmentChunkBytes;
  // Every field of a chunk message but the data: transfer_id with its tag and length,
  // then tag and (at most five-byte) varint of sequence_number, total_chunks,
  // total_bytes and of chunk_data's length.
  const int64_t overhead =
      static_cast<int64_t>(1 + VarintBytes(transferIDBytes) + transferIDBytes) + 4 * (1 + 5);
  chunk = std::min(chunk, static_cast<int64_t>(kMaxMessageBytes) - overhead);
  return static_cast<size_t>(std::max<int64_t>(chunk, 1));
}

grpc::ByteBuffer encodeDownloadChunk(const bloc::AttachmentBlobPtr& blob, uint32_t index,
                                     uint32_t totalChunks, size_t chunkBytes) {
  const std::string& data = blob->Data;
  const size_t begin = std::min(data.size(), static_cast<size_t>(index) * chunkBytes);
  const size_t end = std::min(data.size(), begin + chunkBytes);

  // Fields in number order, as protobuf writes them; zero values are left out.
  std::string head;
  if (!blob->TransferID.empty()) {
    PutTag(&head, 1, kLengthDelimited);
    PutVarint(&head, blob->TransferID.size());
    head.append(blob->TransferID);
  }
  if (index != 0) {
    PutTag(&head, 2, kVarint);
    PutVarint(&head, index);
  }
  if (totalChunks != 0) {
    PutTag(&head, 3, kVarint);
    PutVarint(&head, totalChunks);
  }
  std::vector<grpc::Slice> slices;
  if (end > begin) {
    PutTag(&head, 4, kLengthDelimited);
    PutVarint(&head, end - begin);
    slices.emplace_back(head);
    slices.emplace_back(const_cast<char*>(data.data() + begin), end - begin, releaseBlobRef,
                        new bloc::AttachmentBlobPtr(blob));
  } else {
    slices.emplace_back(head);
  }
  if (index == 0 && blob->TotalBytes != 0) {
    std::string tail;
    PutTag(&tail, 9, kVarint);
    PutVarint(&tail, blob->TotalBytes);
    slices.emplace_back(tail);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace service
