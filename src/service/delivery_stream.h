// The delivery stream of GetMessages: the core's MsgStream for the client, over the
// call.
//
// The core decides what is written and when (header first, one send in flight);
// this class only carries each send to the call and reports its outcome. It ends the
// call once: on the client's cancel or a broken connection (the core is told, so
// what was not delivered is queued), on a failed write, or when the core closes it
// (superseded by a newer stream, or over the client's buffer budget).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "bloc/stream.h"
#include "transport/call.h"
#include "utilz/mutex.h"

namespace service {

class DeliveryStream : public bloc::MsgStream, public std::enable_shared_from_this<DeliveryStream> {
 public:
  // Opens the stream for client `userID` on `call`: registers it with the core (header
  // and backlog start at once). The stream keeps itself until it has ended the call.
  static void Open(std::shared_ptr<transport::Call> call, uint32_t userID);

  DeliveryStream(std::shared_ptr<transport::Call> call, uint32_t userID);
  DeliveryStream(const DeliveryStream&) = delete;
  DeliveryStream& operator=(const DeliveryStream&) = delete;

  // bloc::MsgStream. The header is reported sent once the call has it: it goes out
  // ahead of every message.
  void SendHeader(const bloc::CallMetadata& header, Done done) override;
  void SendMessage(bloc::Envelope msg, Done done) override;
  void Close(bloc::StreamClose why) override;

 private:
  enum class Cancel { kNo, kYes, kIfWriting };

  friend size_t DrainDeliveryStreams(std::chrono::milliseconds over);

  // Ends the call once with `status`; later calls do nothing. True when this call
  // ended it.
  bool end(const transport::Status& status, Cancel cancel);
  void completed(bool ok);

  const std::shared_ptr<transport::Call> call_;
  const uint32_t userID_;

  utilz::Mutex mu_;
  Done inFlight_ ABSL_GUARDED_BY(mu_);          // the send the call has not reported yet
  bool finished_ ABSL_GUARDED_BY(mu_) = false;  // the end began, nothing more starts
  std::shared_ptr<DeliveryStream> self_ ABSL_GUARDED_BY(mu_);  // until the end
};

// The stop of the relay: from now on new delivery streams are refused with
// UNAVAILABLE "relay is restarting", and the open ones end with that status in
// batches spread over `over` (what they had not delivered stays queued). Returns the
// number of streams it ended, once the last batch is through or AbortDrain was called
// (then the rest end at once).
size_t DrainDeliveryStreams(std::chrono::milliseconds over);

// Ends a drain in progress (or the next one) at once; false when the drain was already
// through.
bool AbortDrain();
// Whether AbortDrain cut the drain short.
bool DrainAborted();

// Serving again after a drain. Tests only.
void ResetDrainForTest();

}  // namespace service
