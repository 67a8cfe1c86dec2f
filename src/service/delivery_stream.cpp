#include "service/delivery_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <vector>

#include "bloc/receiving.h"
#include "bloc/somebody.h"
#include "service/grpc_call.h"
#include "service/interceptors.h"
#include "service/wire.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"

namespace service {

namespace {

constexpr std::string_view kTag = "GetMessages";

const utilz::Error ErrStreamClosed = utilz::Error::Sentinel("delivery stream closed");
const utilz::Error ErrWriteFailed = utilz::Error::Sentinel("stream write failed");

const grpc::Status kRestarting{grpc::StatusCode::UNAVAILABLE, "relay is restarting"};

// The open delivery streams, for the drain at a stop. Never destroyed: reactors may
// end on gRPC's threads while the process exits.
struct OpenStreams {
  utilz::Mutex mu;
  bool draining ABSL_GUARDED_BY(mu) = false;  // new streams are refused
  std::map<const DeliveryStream*, std::weak_ptr<DeliveryStream>> open ABSL_GUARDED_BY(mu);
  utilz::CondVar abort;
  bool aborted ABSL_GUARDED_BY(mu) = false;
  bool drained ABSL_GUARDED_BY(mu) = false;  // the drain is through
};
OpenStreams& openStreams() {
  static OpenStreams* streams = new OpenStreams();
  return *streams;
}

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* DeliveryStream::Open(grpc::CallbackServerContext* ctx,
                                                                 uint32_t userID) {
  auto stream = std::make_shared<DeliveryStream>(ctx, userID);
  stream->self_ = stream;
  utilz::metrics::Get().streamsOpened.Add();
  {
    OpenStreams& streams = openStreams();
    utilz::MutexLock lock(streams.mu);
    if (streams.draining) {
      lock.Unlock();
      stream->end(kRestarting, Cancel::kNo);
      return stream.get();
    }
    streams.open.emplace(stream.get(), stream);
  }
  utilz::Logd(kTag, "Starting message stream for client: {}", userID);
  bloc::RegisterMsgStream(userID, stream);
  utilz::Logd(kTag, "stream active, blocking for client: {}", userID);
  return stream.get();
}

DeliveryStream::DeliveryStream(grpc::CallbackServerContext* ctx, uint32_t userID)
    : ctx_(ctx), userID_(userID) {}

void DeliveryStream::SendHeader(const bloc::CallMetadata& header, Done done) {
  {
    utilz::MutexLock lock(mu_);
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
    utilz::MutexLock lock(mu_);
    if (!finished_ && !inFlight_) {
      grpc::ByteBuffer encoded = GrpcByteBuffer(EncodeMessage(msg));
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
      if (end({grpc::StatusCode::ABORTED, "superseded by a newer stream"}, Cancel::kIfWriting)) {
        utilz::metrics::Get().streamsSuperseded.Add();
      }
      break;
    case bloc::StreamClose::kOverBudget:
      if (end({grpc::StatusCode::RESOURCE_EXHAUSTED, "receiver is not reading"}, Cancel::kYes)) {
        utilz::metrics::Get().streamsOverBudget.Add();
      }
      break;
    case bloc::StreamClose::kUnavailable:
      end({grpc::StatusCode::UNAVAILABLE, "relay storage unavailable, try again"},
          Cancel::kIfWriting);
      break;
  }
}

void DeliveryStream::OnSendInitialMetadataDone(bool ok) { completed(ok); }

void DeliveryStream::OnWriteDone(bool ok) { completed(ok); }

void DeliveryStream::completed(bool ok) {
  Done done;
  {
    utilz::MutexLock lock(mu_);
    done = std::move(inFlight_);
    inFlight_ = nullptr;
  }
  if (done) done(ok ? utilz::Error() : ErrWriteFailed);
  if (!ok) end({grpc::StatusCode::CANCELLED, "stream write failed"}, Cancel::kNo);
}

void DeliveryStream::OnCancel() {
  end({grpc::StatusCode::CANCELLED, "context canceled"}, Cancel::kNo);
}

bool DeliveryStream::end(const grpc::Status& status, Cancel cancel) {
  bool writing;
  {
    utilz::MutexLock lock(mu_);
    if (finished_) return false;
    finished_ = true;
    writing = inFlight_ != nullptr;
  }
  utilz::metrics::CountCall("GetMessages", status.error_code());
  // Only the thread that set finished_ touches the context from here on, and gRPC
  // cannot run OnDone before the Finish below.
  if (cancel == Cancel::kYes || (cancel == Cancel::kIfWriting && writing)) ctx_->TryCancel();

  // The core learns of the end before gRPC does: once the call is finished, a stop of
  // the server no longer waits for this thread, and the core may be going away. The
  // core ignores the end of a stream that is no longer the client's current one.
  bloc::EndMsgStream(userID_, this);
  utilz::Logd(kTag, "Ending message stream for client: {}", userID_);
  bloc::PrintSomebodys();
  if (status.error_code() != grpc::StatusCode::ABORTED) {
    LogStreamError(methodPath("GetMessages"), status);
  }
  Finish(status);
  return true;
}

void DeliveryStream::OnDone() {
  Done done;
  {
    utilz::MutexLock lock(mu_);
    done = std::move(inFlight_);
    inFlight_ = nullptr;
  }
  if (done) done(ErrStreamClosed);
  {
    OpenStreams& streams = openStreams();
    utilz::MutexLock lock(streams.mu);
    streams.open.erase(this);
  }
  // Other holders (the core's session) may keep the object alive a little longer;
  // every send after this point fails at once.
  std::shared_ptr<DeliveryStream> last = std::move(self_);
}

size_t DrainDeliveryStreams(std::chrono::milliseconds over) {
  OpenStreams& streams = openStreams();
  std::vector<std::shared_ptr<DeliveryStream>> open;
  {
    utilz::MutexLock lock(streams.mu);
    streams.draining = true;
    for (const auto& [raw, weak] : streams.open) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  auto done = [&] {
    utilz::MutexLock lock(streams.mu);
    streams.drained = true;
  };
  if (open.empty()) {
    done();
    return 0;
  }
  // Batches about every 50 ms, so that the clients do not all come back at once.
  constexpr auto kStep = std::chrono::milliseconds(50);
  const size_t batches = std::clamp<size_t>(static_cast<size_t>(over / kStep), 1, open.size());
  const size_t perBatch = (open.size() + batches - 1) / batches;
  const auto started = std::chrono::steady_clock::now();
  size_t ended = 0;
  for (size_t b = 0; b * perBatch < open.size(); ++b) {
    if (b > 0) {
      utilz::MutexLock lock(streams.mu);
      const auto until = started + over * b / batches;
      while (!streams.aborted && streams.abort.wait_until(lock, until) != std::cv_status::timeout) {
      }
    }
    const size_t last = std::min(open.size(), (b + 1) * perBatch);
    for (size_t i = b * perBatch; i < last; ++i) {
      // A stream whose write is stuck with a reader that stopped reading is cancelled
      // (its messages stay queued); the others end with the status.
      if (open[i]->end(kRestarting, DeliveryStream::Cancel::kIfWriting)) {
        utilz::metrics::Get().streamsDrained.Add();
        ++ended;
      }
    }
  }
  done();
  return ended;
}

bool AbortDrain() {
  OpenStreams& streams = openStreams();
  utilz::MutexLock lock(streams.mu);
  if (streams.drained) return false;
  streams.aborted = true;
  streams.abort.notify_all();
  return true;
}

bool DrainAborted() {
  OpenStreams& streams = openStreams();
  utilz::MutexLock lock(streams.mu);
  return streams.aborted;
}

void ResetDrainForTest() {
  OpenStreams& streams = openStreams();
  utilz::MutexLock lock(streams.mu);
  streams.draining = false;
  streams.aborted = false;
  streams.drained = false;
}

}  // namespace service
