#include "service/msg_stream.h"

#include <fmt/format.h>

#include <vector>

#include "bloc/actions.h"
#include "bloc/queue.h"
#include "bloc/somebody.h"
#include "service/interceptors.h"
#include "utilz/logz.h"

namespace service {

namespace {

constexpr std::string_view kTag = "GetMessages";

const utilz::Error ErrStreamClosed = utilz::Error::Sentinel("delivery stream closed");

void toWire(const bloc::Message& m, messaging::Message* w) {
  w->Clear();
  w->set_from_rly_user_id(m.FromRlyUserId);
  w->set_to_rly_chan_id(m.ToRlyChanId);
  w->set_options(m.Options);
  if (m.Data) w->set_data(*m.Data);
  w->set_server_seq(m.Seq);
  w->set_sender_uuid(m.SenderUuid);
  w->set_sender_counter(m.SenderCounter);
}

size_t messageBytes(const bloc::Message& m) {
  return (m.Data ? m.Data->size() : 0) + m.SenderUuid.size() + 32;
}

}  // namespace

grpc::ServerWriteReactor<messaging::Message>* DeliveryStream::Open(grpc::CallbackServerContext* ctx,
                                                                   uint32_t userID) {
  auto stream = std::make_shared<DeliveryStream>(ctx, userID);
  stream->self_ = stream;
  utilz::Logd(kTag, fmt::format("Starting message stream for client: {}", userID));
  bloc::RegisterMsgStream(userID, stream);
  utilz::Logd(kTag, fmt::format("stream active, blocking for client: {}", userID));
  return stream.get();
}

DeliveryStream::DeliveryStream(grpc::CallbackServerContext* ctx, uint32_t userID)
    : ctx_(ctx), userID_(userID) {}

void DeliveryStream::SendHeader(const bloc::CallMetadata& header, Done done) {
  {
    std::lock_guard lock(mu_);
    if (!finished_ && !headerQueued_) {
      for (const auto& [k, v] : header) ctx_->AddInitialMetadata(k, v);
      headerQueued_ = true;
      queue_.push_front(Item{.header = true, .done = std::move(done)});
      pumpLocked();
      return;
    }
  }
  done(ErrStreamClosed);
}

void DeliveryStream::SendMessage(bloc::MessagePtr msg, Done done) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      size_t bytes = messageBytes(*msg);
      queuedBytes_ += bytes;
      queue_.push_back(Item{.msg = std::move(msg), .done = std::move(done), .bytes = bytes});
      pumpLocked();
      return;
    }
  }
  done(ErrStreamClosed);
}

bool DeliveryStream::TrySend(bloc::MessagePtr msg) {
  size_t bytes = messageBytes(*msg);
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    if (queuedBytes_ + bytes <= kHighWaterBytes) {
      queuedBytes_ += bytes;
      queue_.push_back(Item{.msg = std::move(msg), .bytes = bytes});
      pumpLocked();
      return true;
    }
  }
  // The receiver stopped reading: cut the stream. The caller queues the message, and
  // what is still waiting here goes back into the client's queue when the call ends.
  utilz::Loge(kTag, fmt::format("Client {} is not reading its stream, closing it", userID_));
  end({grpc::StatusCode::RESOURCE_EXHAUSTED, "receiver is not reading"});
  return false;
}

void DeliveryStream::pumpLocked() {
  if (writing_ || finished_ || !headerQueued_ || queue_.empty()) return;
  writing_ = true;
  Item& front = queue_.front();
  if (front.header) {
    StartSendInitialMetadata();
  } else {
    toWire(*front.msg, &wire_);
    StartWrite(&wire_);
  }
}

void DeliveryStream::OnSendInitialMetadataDone(bool ok) { completeFront(ok); }

void DeliveryStream::OnWriteDone(bool ok) { completeFront(ok); }

void DeliveryStream::completeFront(bool ok) {
  Done done;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= item.bytes;
    writing_ = false;
    done = std::move(item.done);
    if (ok) pumpLocked();
  }
  if (done) done(ok ? utilz::Error() : utilz::Error::New("stream write failed"));
  if (!ok) end({grpc::StatusCode::CANCELLED, "stream write failed"});
}

void DeliveryStream::OnCancel() { end({grpc::StatusCode::CANCELLED, "context canceled"}); }

void DeliveryStream::end(const grpc::Status& status) {
  std::vector<Done> failed;
  std::vector<bloc::MessagePtr> undelivered;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    // The write in flight (if any) completes through OnWriteDone; the rest never
    // reached the transport.
    size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      Item item = std::move(queue_.back());
      queue_.pop_back();
      queuedBytes_ -= item.bytes;
      if (item.done) {
        failed.push_back(std::move(item.done));
      } else if (item.msg) {
        undelivered.push_back(std::move(item.msg));
      }
    }
  }
  // Only the thread that set finished_ touches the context from here on, and gRPC
  // cannot run OnDone before this Finish.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ctx_->TryCancel();
  Finish(status);

  if (bloc::SomebodyPtr s = bloc::GetSomebody(userID_)) s->ClearRPCIf(this);
  for (auto it = undelivered.rbegin(); it != undelivered.rend(); ++it) {
    bloc::RequeueUndelivered(userID_, **it);
  }
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) (*it)(ErrStreamClosed);
  utilz::Logd(kTag, fmt::format("Ending message stream for client: {}", userID_));
  bloc::PrintSomebodys();
  LogStreamError(methodPath("GetMessages"), status);
}

void DeliveryStream::OnDone() {
  // Other holders (the core's handle, a backlog send) may keep the object alive a
  // little longer; every send after this point fails at once.
  std::shared_ptr<DeliveryStream> last = std::move(self_);
}

}  // namespace service
