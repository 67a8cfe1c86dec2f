#include "service/attachment_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bloc/glob_cfg.h"
#include "transport/call.h"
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

// Never destroyed: a transfer may finish on a worker thread while the process exits.
const std::string& sendMethod() {
  static const std::string* path = new std::string(methodPath("SendAttachment"));
  return *path;
}

const std::string& getMethod() {
  static const std::string* path = new std::string(methodPath("GetAttachment"));
  return *path;
}

std::string trimmed(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

// Why a cancelled call ended.
std::string contextError(const transport::Call& call) {
  return call.Deadline() <= std::chrono::steady_clock::now() ? "context deadline exceeded"
                                                             : "context canceled";
}

// The transfer ID of a request, trimmed; a refusal for a missing or too long one.
transport::Status transferIDOf(const std::string& raw, std::string* id) {
  *id = trimmed(raw);
  if (id->empty()) return {transport::kInvalidArgument, "transfer_id is required"};
  if (id->size() > bloc::kMaxTransferIDBytes) {
    return {transport::kInvalidArgument,
            fmt::format("transfer_id is longer than {} bytes", bloc::kMaxTransferIDBytes)};
  }
  return {};
}

// --- idle calls ----------------------------------------------------------------------

// Ends a call that makes no progress: once Touch() has not been called for `timeout`,
// the call is cancelled (Call::Cancel), which fails its pending read or write, and the
// transfer ends as for a broken connection. After Stop() the call is never cancelled.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  static std::shared_ptr<IdleWatch> Start(std::weak_ptr<transport::Call> call,
                                          std::chrono::nanoseconds timeout, std::string what) {
    auto w = std::shared_ptr<IdleWatch>(new IdleWatch(std::move(call), timeout, std::move(what)));
    utilz::MutexLock lock(w->mu_);
    w->armLocked(timeout);
    return w;
  }

  void Touch() { last_.store(now()); }

  void Stop() {
    utilz::MutexLock lock(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  using Clock = std::chrono::steady_clock;

  IdleWatch(std::weak_ptr<transport::Call> call, std::chrono::nanoseconds timeout, std::string what)
      : call_(std::move(call)), timeout_(timeout), what_(std::move(what)), last_(now()) {}

  static int64_t now() { return Clock::now().time_since_epoch().count(); }

  void armLocked(std::chrono::nanoseconds delay) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::weak_ptr<IdleWatch> weak = weak_from_this();
    timer_ = utilz::AfterFunc(delay, [weak] {
      if (auto self = weak.lock()) self->check();
    });
  }

  void check() {
    {
      utilz::MutexLock lock(mu_);
      if (stopped_) return;
      const auto idle = Clock::duration(now() - last_.load());
      if (idle < timeout_) {
        armLocked(timeout_ - idle);
        return;
      }
      stopped_ = true;
    }
    std::shared_ptr<transport::Call> call = call_.lock();
    if (!call) return;
    utilz::Logv(kTag, "Ending {}: idle for {}s", what_,
                std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    call->Cancel();
  }

  utilz::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  utilz::TimerHandle timer_ ABSL_GUARDED_BY(mu_);
  const std::weak_ptr<transport::Call> call_;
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
// (it copies the whole attachment once). Exactly one finish on every path. The reads,
// the store and the finish follow one another, so the upload's state needs no lock.
class Upload final : public std::enable_shared_from_this<Upload> {
 public:
  Upload(std::shared_ptr<transport::Call> call, std::optional<AuthInfo> auth)
      : call_(std::move(call)), auth_(std::move(auth)) {}
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Reads the chunks, or finishes at once with `refused`.
  void Start(const transport::Status& refused) {
    if (!IsOK(refused)) {
      finish(refused);
      return;
    }
    // The call's cancel ends the read in flight, after this callback; the flag tells
    // that end of input apart from the client's.
    std::weak_ptr<Upload> weak = weak_from_this();
    call_->OnCancel([weak] {
      if (auto self = weak.lock()) self->cancelled_.store(true);
    });
    idle_ = IdleWatch::Start(call_, bloc::Config.AttachmentIdleTimeout, "idle upload");
    read();
  }

 private:
  void read() {
    call_->Read(
        [self = shared_from_this()](std::optional<std::string> m) { self->onRead(std::move(m)); });
  }

  void onRead(std::optional<std::string> m) {
    // A chunk that does not parse ends the input, as the end of the client's side does.
    if (!m || !chunk_.ParseFromString(*m)) {
      inputEnded();
      return;
    }
    idle_->Touch();
    if (transport::Status refused = accept(); !IsOK(refused)) {
      finish(refused);
      return;
    }
    read();
  }

  void inputEnded() {
    if (cancelled_.load()) {
      finish({transport::kInternal, "recv error: " + contextError(*call_)});
    } else if (!blob_) {
      finish({transport::kInvalidArgument, "no chunks received"});
    } else {
      utilz::Go([self = shared_from_this()] { self->store(); });
    }
  }

  // Takes in chunk_; a non-OK status ends the upload.
  transport::Status accept() {
    std::string id;
    if (transport::Status bad = transferIDOf(chunk_.transfer_id(), &id); !IsOK(bad)) return bad;
    if (transferID_.empty()) {
      transferID_ = std::move(id);
    } else if (id != transferID_) {
      return {transport::kInvalidArgument, "transfer_id mismatch"};
    }

    if (!blob_) {
      if (transport::Status refused = acceptFirst(); !IsOK(refused)) return refused;
    } else if (bloc::AttachmentUploadCancelled(transferID_, ticket_)) {
      return cancelled();
    }

    if (!chunk_.chunk_data().empty()) {
      buffer_.Append(std::move(*chunk_.mutable_chunk_data()));
      if (static_cast<int64_t>(buffer_.size()) > bloc::Config.AttachmentMaxBytes) {
        return {transport::kResourceExhausted, "attachment too large"};
      }
    }
    return {};
  }

  // The first chunk carries the metadata; it is checked before anything is reserved.
  transport::Status acceptFirst() {
    if (chunk_.sequence_number() != 0) {
      return {transport::kInvalidArgument, "first chunk must include metadata"};
    }
    const uint32_t from = chunk_.from_rly_user_id();
    const uint32_t channel = chunk_.to_rly_chan_id();
    if (from == 0 || channel == 0) {
      return {transport::kInvalidArgument, "from_rly_user_id and to_rly_chan_id are required"};
    }
    if (chunk_.total_bytes() != 0 &&
        static_cast<int64_t>(chunk_.total_bytes()) > bloc::Config.AttachmentMaxBytes) {
      return {transport::kResourceExhausted, "attachment too large"};
    }
    if (!AuthorizeClientID(auth_, from, "SendAttachment")) {
      return {transport::kPermissionDenied, "missing required permission"};
    }
    if (bloc::ValidateAttachmentSender(from, channel)) {
      return {transport::kPermissionDenied, "attachment sender not authorized"};
    }
    if (utilz::Error err = bloc::ReserveAttachmentUpload(transferID_, from, &ticket_)) {
      if (err.Is(bloc::ErrAttachmentAlreadyExists)) {
        return {transport::kAlreadyExists, "attachment already exists"};
      }
      if (err.Is(bloc::ErrAttachmentUploadLimit)) {
        return {transport::kResourceExhausted, "attachment upload limit reached"};
      }
      return {transport::kInvalidArgument, "attachment reservation failed"};
    }
    blob_ = std::make_shared<bloc::AttachmentBlob>();
    blob_->TransferID = transferID_;
    blob_->ChannelID = channel;
    blob_->FromUserID = from;
    blob_->TotalBytes = chunk_.total_bytes();
    blob_->CreatedAt = bloc::AttachmentNow();
    return {};
  }

  // The client ended its side: store the attachment (on a worker).
  void store() {
    blob_->Data = buffer_.Take();
    const size_t bytes = blob_->Data.size();
    if (static_cast<int64_t>(bytes) > bloc::Config.AttachmentMaxBytes) {
      finish({transport::kResourceExhausted, "attachment too large"});
      return;
    }
    const uint32_t channel = blob_->ChannelID;
    const uint32_t from = blob_->FromUserID;
    utilz::Error err = bloc::StoreAttachment(std::move(blob_), ticket_);
    if (!err) {
      utilz::Logv(kTag, "Stored attachment {} ({} bytes, channel={}, from={})", transferID_, bytes,
                  channel, from);
      finish({});
    } else if (err.Is(bloc::ErrAttachmentAlreadyExists)) {
      finish({transport::kAlreadyExists, "attachment already exists"});
    } else if (err.Is(bloc::ErrAttachmentStorageFull)) {
      finish({transport::kResourceExhausted, "attachment storage full"});
    } else if (err.Is(bloc::ErrAttachmentCancelled)) {
      finish(cancelled());
    } else {
      finish({transport::kInternal, "failed to store attachment"});
    }
  }

  transport::Status cancelled() const {
    utilz::Logv(kTag, "Upload of attachment {} cancelled by its uploader", transferID_);
    return {transport::kCancelled, "attachment upload cancelled"};
  }

  // The one exit: frees this upload's reservation if a store did not (only this
  // upload's ticket frees it), logs a failure and finishes the call, with the empty
  // SendResponse when the upload is stored.
  void finish(const transport::Status& status) {
    if (idle_) idle_->Stop();
    if (ticket_ != 0) {
      bloc::ReleaseAttachmentUpload(transferID_, ticket_);
      ticket_ = 0;
    }
    blob_.reset();
    LogStreamError(sendMethod(), status);
    utilz::metrics::CountCall("SendAttachment", status.code);
    if (IsOK(status)) call_->Write(std::string(), [](bool) {});
    call_->Finish(status);
  }

  const std::shared_ptr<transport::Call> call_;
  const std::optional<AuthInfo> auth_;          // the caller, in the certificate modes
  std::atomic<bool> cancelled_{false};          // the call was cancelled
  messaging::AttachmentChunk chunk_;            // the latest chunk read
  std::string transferID_;                      // of the first chunk
  std::shared_ptr<bloc::AttachmentBlob> blob_;  // from the accepted first chunk on
  UploadBuffer buffer_;
  bloc::UploadTicket ticket_ = 0;    // the reservation under transferID_, 0 when none
  std::shared_ptr<IdleWatch> idle_;  // from the first read on
};

// --- GetAttachment -------------------------------------------------------------------

// Ends a download before its first chunk.
void refuseDownload(transport::Call& call, const transport::Status& status) {
  LogStreamError(getMethod(), status);
  utilz::metrics::CountCall("GetAttachment", status.code);
  call.Finish(status);
}

// One download: one write in flight, the next chunk written once the previous one is
// in the transport's hands. The writes and the finish follow one another.
class Download final : public std::enable_shared_from_this<Download> {
 public:
  Download(std::shared_ptr<transport::Call> call, bloc::AttachmentBlobPtr blob, uint32_t userID,
           size_t chunkBytes)
      : call_(std::move(call)),
        blob_(std::move(blob)),
        userID_(userID),
        chunkBytes_(chunkBytes),
        totalChunks_(static_cast<uint32_t>((blob_->Data.size() + chunkBytes - 1) / chunkBytes)) {}
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  void Start() {
    std::weak_ptr<Download> weak = weak_from_this();
    call_->OnCancel([weak] {
      if (auto self = weak.lock()) self->cancelled_.store(true);
    });
    idle_ = IdleWatch::Start(call_, bloc::Config.AttachmentIdleTimeout, "idle download");
    writeNext();
  }

 private:
  void writeNext() {
    call_->Write(encodeDownloadChunk(blob_, next_, totalChunks_, chunkBytes_),
                 [self = shared_from_this()](bool ok) { self->written(ok); });
  }

  void written(bool ok) {
    idle_->Touch();
    if (!ok) {
      // A write fails after the cancel callback when the call was cancelled.
      finish({transport::kInternal,
              "send error: " +
                  (cancelled_.load() ? contextError(*call_) : std::string("stream write failed"))});
      return;
    }
    if (++next_ < totalChunks_) {
      writeNext();
      return;
    }
    utilz::Logv(kTag, "Served attachment {} ({} bytes in {} chunks to user {})", blob_->TransferID,
                blob_->Data.size(), totalChunks_, userID_);
    finish({});
  }

  void finish(const transport::Status& status) {
    idle_->Stop();
    LogStreamError(getMethod(), status);
    utilz::metrics::CountCall("GetAttachment", status.code);
    call_->Finish(status);
  }

  const std::shared_ptr<transport::Call> call_;
  const bloc::AttachmentBlobPtr blob_;  // held until the download ends, even if removed
  const uint32_t userID_ = 0;
  const size_t chunkBytes_ = 0;
  const uint32_t totalChunks_ = 0;
  uint32_t next_ = 0;  // index of the chunk in flight
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<IdleWatch> idle_;  // ends a download whose reader takes nothing
};

// The download's checks, in order; OK with the blob to serve.
transport::Status prepareDownload(const messaging::GetAttachmentRequest& req,
                                  bloc::AttachmentBlobPtr* blob) {
  std::string id;
  if (transport::Status bad = transferIDOf(req.transfer_id(), &id); !IsOK(bad)) return bad;
  if (req.rly_user_id() == 0) {
    return {transport::kInvalidArgument, "rly_user_id is required"};
  }
  const transport::Status notFound{transport::kNotFound, "attachment not found or expired"};
  *blob = bloc::GetAttachment(id);
  if (!*blob) return notFound;
  if (bloc::ValidateAttachmentReceiver(req.rly_user_id(), (*blob)->ChannelID)) {
    return {transport::kPermissionDenied, "attachment access denied"};
  }
  if ((*blob)->Data.empty()) return notFound;
  return {};
}

}  // namespace

void SendAttachmentCall(std::shared_ptr<transport::Call> call, std::string) {
  std::optional<AuthInfo> auth;
  transport::Status refused = AuthorizeStream(*call, sendMethod(), &auth);
  auto upload = std::make_shared<Upload>(std::move(call), std::move(auth));
  upload->Start(refused);
}

void GetAttachmentCall(std::shared_ptr<transport::Call> call, std::string request) {
  std::optional<AuthInfo> auth;
  transport::Status status = AuthorizeStream(*call, getMethod(), &auth);
  messaging::GetAttachmentRequest req;
  // A request that does not parse is answered INTERNAL, with no message.
  if (IsOK(status) && !req.ParseFromString(request)) status = {transport::kInternal, ""};
  if (IsOK(status) && req.rly_user_id() != 0 &&
      !AuthorizeClientID(auth, req.rly_user_id(), "GetAttachment")) {
    status = {transport::kPermissionDenied, "missing required permission"};
  }
  bloc::AttachmentBlobPtr blob;
  if (IsOK(status)) status = prepareDownload(req, &blob);
  if (!IsOK(status)) {
    refuseDownload(*call, status);
    return;
  }
  size_t chunkBytes =
      downloadChunkBytes(bloc::Config.AttachmentChunkBytes, blob->TransferID.size());
  auto download =
      std::make_shared<Download>(std::move(call), std::move(blob), req.rly_user_id(), chunkBytes);
  download->Start();
}

transport::Status CancelAttachmentCall(const transport::Call& call,
                                       const messaging::CancelAttachmentRequest& req,
                                       const std::optional<AuthInfo>& auth,
                                       messaging::SendResponse* resp) {
  if (transport::Status st = ContextCheck(call, "CancelAttachment"); !IsOK(st)) return st;
  std::string id;
  if (transport::Status bad = transferIDOf(req.transfer_id(), &id); !IsOK(bad)) {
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

transport::WireMessage encodeDownloadChunk(const bloc::AttachmentBlobPtr& blob, uint32_t index,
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
  if (end > begin) {
    PutTag(&head, 4, kLengthDelimited);
    PutVarint(&head, end - begin);
  }
  transport::WireMessage out;
  out.Adopt(std::move(head));
  if (end > begin) out.AppendShared(blob, std::string_view(data).substr(begin, end - begin));
  if (index == 0 && blob->TotalBytes != 0) {
    std::string tail;
    PutTag(&tail, 9, kVarint);
    PutVarint(&tail, blob->TotalBytes);
    out.Adopt(std::move(tail));
  }
  return out;
}

}  // namespace service
