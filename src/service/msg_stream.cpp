#include "service/msg_stream.h"

#include <fmt/format.h>

#include "bloc/queue.h"
#include "bloc/somebody.h"
#include "service/interceptors.h"
#include "service/wire.h"
#include "utilz/logz.h"

namespace service {

namespace {

constexpr std::string_view kTag = "GetMessages";

const utilz::Error ErrStreamClosed = utilz::Error::Sentinel("delivery stream closed");
const utilz::Error ErrWriteFailed = utilz::Error::Sentinel("stream write failed");

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* DeliveryStream::Open(grpc::CallbackServerContext* ctx,
                                                                 uint32_t userID) {
  auto stream = std::make_shared<DeliveryStream>(ctx, userID);
  stream->self_ = stream;
  utilz::Logd(kTag, "Starting message stream for client: {}", userID);
  bloc::RegisterMsgStream(userID, stream);
  utilz::Logd(kTag, "stream active, blocking for client: {}", userID);
  return stream.get();
}

DeliveryStream::DeliveryStream(grpc::CallbackServerContext* ctx, uint32_t userID)
    : ctx_(ctx), userID_(userID) {}

void DeliveryStream::SendHeader(const bloc::CallMetadata& header, Done done) {
  {
    std::lock_guard lock(mu_);
    if (!finished_ && !inFlight_) {
      for (const auto& [k, v] : header) ctx_->AddInitialMetadata(k, v);
      inFlight_ = std::move(done);
      StartSendInitialMetadata();
      return;
    }
  }
  done(ErrStreamClosed);
}

void DeliveryStream::SendMessage(bloc::Envelope msg, Done done) {
  {
    std::lock_guard lock(mu_);
    if (!finished_ && !inFlight_) {
      grpc::ByteBuffer encoded = EncodeMessage(msg);
      wire_.Swap(&encoded);
      inFlight_ = std::move(done);
      StartWrite(&wire_);
      return;
    }
  }
  done(ErrStreamClosed);
}

void DeliveryStream::Close(bloc::StreamClose why) {
  switch (why) {
    case bloc::StreamClose::kSuperseded:
      // A write still in flight may sit in the transport's buffers of a connection
      // nobody reads any more: cancel the stream rather than wait for it.
      end({grpc::StatusCode::ABORTED, "superseded by a newer stream"}, Cancel::kIfWriting);
      break;
    case bloc::StreamClose::kOverBudget:
      end({grpc::StatusCode::RESOURCE_EXHAUSTED, "receiver is not reading"}, Cancel::kYes);
      break;
  }
}

void DeliveryStream::OnSendInitialMetadataDone(bool ok) { completed(ok); }

void DeliveryStream::OnWriteDone(bool ok) { completed(ok); }

void DeliveryStream::completed(bool ok) {
  Done done;
  {
    std::lock_guard lock(mu_);
    done = std::move(inFlight_);
    inFlight_ = nullptr;
  }
  if (done) done(ok ? utilz::Error() : ErrWriteFailed);
  if (!ok) end({grpc::StatusCode::CANCELLED, "stream write failed"}, Cancel::kNo);
}

void DeliveryStream::OnCancel() {
  end({grpc::StatusCode::CANCELLED, "context canceled"}, Cancel::kNo);
}

void DeliveryStream::end(const grpc::Status& status, Cancel cancel) {
  bool writing;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    writing = inFlight_ != nullptr;
  }
  // Only the thread that set finished_ touches the context from here on, and gRPC
  // cannot run OnDone before this Finish.
  if (cancel == Cancel::kYes || (cancel == Cancel::kIfWriting && writing)) ctx_->TryCancel();
  Finish(status);

  // The core ignores the end of a stream that is no longer the client's current one.
  bloc::EndMsgStream(userID_, this);
  utilz::Logd(kTag, "Ending message stream for client: {}", userID_);
  bloc::PrintSomebodys();
  if (status.error_code() != grpc::StatusCode::ABORTED) {
    LogStreamError(methodPath("GetMessages"), status);
  }
}

void DeliveryStream::OnDone() {
  Done done;
  {
    std::lock_guard lock(mu_);
    done = std::move(inFlight_);
    inFlight_ = nullptr;
  }
  if (done) done(ErrStreamClosed);
  // Other holders (the core's session) may keep the object alive a little longer;
  // every send after this point fails at once.
  std::shared_ptr<DeliveryStream> last = std::move(self_);
}

}  // namespace service
