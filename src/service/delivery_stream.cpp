#include "service/delivery_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <vector>

#include "bloc/receiving.h"
#include "bloc/somebody.h"
#include "transport/call.h"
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

const transport::Status kRestarting{transport::kUnavailable, "relay is restarting"};

// The open delivery streams, for the drain at a stop. Never destroyed: streams may
// end on the transport's threads while the process exits.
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

void DeliveryStream::Open(std::shared_ptr<transport::Call> call, uint32_t userID) {
  auto stream = std::make_shared<DeliveryStream>(call, userID);
  {
    utilz::MutexLock lock(stream->mu_);
    stream->self_ = stream;
  }
  utilz::metrics::Get().streamsOpened.Add();
  {
    OpenStreams& streams = openStreams();
    utilz::MutexLock lock(streams.mu);
    if (streams.draining) {
      lock.Unlock();
      stream->end(kRestarting, Cancel::kNo);
      return;
    }
    streams.open.emplace(stream.get(), stream);
  }
  utilz::Logd(kTag, "Starting message stream for client: {}", userID);
  bloc::RegisterMsgStream(userID, stream);
  // After the registration, so that a cancel that came already ends a registered stream.
  std::weak_ptr<DeliveryStream> weak = stream;
  call->OnCancel([weak] {
    if (auto s = weak.lock()) s->end({transport::kCancelled, "context canceled"}, Cancel::kNo);
  });
  utilz::Logd(kTag, "stream active, blocking for client: {}", userID);
}

DeliveryStream::DeliveryStream(std::shared_ptr<transport::Call> call, uint32_t userID)
    : call_(std::move(call)), userID_(userID) {}

void DeliveryStream::SendHeader(const bloc::CallMetadata& header, Done done) {
  bool open;
  {
    utilz::MutexLock lock(mu_);
    open = !finished_ && !inFlight_;
  }
  if (!open) {
    done(ErrStreamClosed);
    return;
  }
  call_->SendInitialMetadata(transport::Metadata(header.begin(), header.end()));
  done(utilz::Error());
}

void DeliveryStream::SendMessage(bloc::Envelope msg, Done done) {
  transport::WireMessage wire = EncodeMessage(msg);
  {
    utilz::MutexLock lock(mu_);
    if (finished_ || inFlight_) {
      lock.Unlock();
      done(ErrStreamClosed);
      return;
    }
    inFlight_ = std::move(done);
  }
  call_->Write(std::move(wire),
               [self = shared_from_this()](bool ok) { self->completed(ok); });
}

void DeliveryStream::Close(bloc::StreamClose why) {
  switch (why) {
    case bloc::StreamClose::kSuperseded:
      // A write still in flight may sit in the transport's buffers of a connection
      // nobody reads any more: cancel the stream rather than wait for it.
      if (end({transport::kAborted, "superseded by a newer stream"}, Cancel::kIfWriting)) {
        utilz::metrics::Get().streamsSuperseded.Add();
      }
      break;
    case bloc::StreamClose::kOverBudget:
      if (end({transport::kResourceExhausted, "receiver is not reading"}, Cancel::kYes)) {
        utilz::metrics::Get().streamsOverBudget.Add();
      }
      break;
    case bloc::StreamClose::kUnavailable:
      end({transport::kUnavailable, "relay storage unavailable, try again"}, Cancel::kIfWriting);
      break;
  }
}

void DeliveryStream::completed(bool ok) {
  Done done;
  {
    utilz::MutexLock lock(mu_);
    done = std::move(inFlight_);
    inFlight_ = nullptr;
  }
  if (done) done(ok ? utilz::Error() : ErrWriteFailed);
  if (!ok) end({transport::kCancelled, "stream write failed"}, Cancel::kNo);
}

bool DeliveryStream::end(const transport::Status& status, Cancel cancel) {
  bool writing;
  std::shared_ptr<DeliveryStream> self;
  {
    utilz::MutexLock lock(mu_);
    if (finished_) return false;
    finished_ = true;
    writing = inFlight_ != nullptr;
    self = std::move(self_);
  }
  utilz::metrics::CountCall("GetMessages", status.code);
  if (cancel == Cancel::kYes || (cancel == Cancel::kIfWriting && writing)) call_->Cancel();

  // The core learns of the end before the transport does: once the call is finished, a
  // stop of the server no longer waits for this thread, and the core may be going away.
  // The core ignores the end of a stream that is no longer the client's current one.
  bloc::EndMsgStream(userID_, this);
  utilz::Logd(kTag, "Ending message stream for client: {}", userID_);
  bloc::PrintSomebodys();
  if (status.code != transport::kAborted) LogStreamError(methodPath("GetMessages"), status);
  {
    OpenStreams& streams = openStreams();
    utilz::MutexLock lock(streams.mu);
    streams.open.erase(this);
  }
  call_->Finish(status);
  // Other holders (the core's session, a send's completion) may keep the object alive a
  // little longer; every send after this point fails at once.
  return true;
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
