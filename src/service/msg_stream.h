// The delivery stream of GetMessages: a write reactor that is also the core's
// MsgStream for the client.
//
// Writes go through one mutex-guarded outbound queue with at most one write in
// flight. The header always goes first; nothing is written before it. A receiver
// that stops reading is cut once the bytes waiting in the queue pass a high-water
// mark. When the stream ends, queued backlog writes report failure (the core keeps
// those messages) and direct deliveries that never reached the transport go back
// into the client's queue, so nothing is lost.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "bloc/stream.h"
#include "orvane.pb.h"

namespace service {

class DeliveryStream : public grpc::ServerWriteReactor<messaging::Message>,
                       public bloc::MsgStream,
                       public std::enable_shared_from_this<DeliveryStream> {
 public:
  // Queued bytes above which a receiver counts as not reading and is cut.
  static constexpr size_t kHighWaterBytes = 16u << 20;

  // Opens the stream for client `userID`: registers it with the core (header and
  // backlog start at once) and returns the reactor for gRPC.
  static grpc::ServerWriteReactor<messaging::Message>* Open(grpc::CallbackServerContext* ctx,
                                                            uint32_t userID);

  DeliveryStream(grpc::CallbackServerContext* ctx, uint32_t userID);
  DeliveryStream(const DeliveryStream&) = delete;
  DeliveryStream& operator=(const DeliveryStream&) = delete;

  // bloc::MsgStream
  void SendHeader(const bloc::CallMetadata& header, Done done) override;
  void SendMessage(bloc::MessagePtr msg, Done done) override;
  bool TrySend(bloc::MessagePtr msg) override;

  // grpc::ServerWriteReactor
  void OnSendInitialMetadataDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  struct Item {
    bool header = false;
    bloc::MessagePtr msg;  // null for the header
    Done done;             // null for a direct delivery
    size_t bytes = 0;
  };

  // Starts the next write when none is in flight. Called with mu_ held; returns the
  // callbacks to run after mu_ is released.
  void pumpLocked();
  // Ends the call once (cancel, cut or a failed write).
  void end(const grpc::Status& status);
  void completeFront(bool ok);

  grpc::CallbackServerContext* const ctx_;
  const uint32_t userID_;

  std::mutex mu_;
  std::deque<Item> queue_;                // guarded by mu_; front is in flight when writing_
  bool headerQueued_ = false;             // guarded by mu_
  bool writing_ = false;                  // guarded by mu_
  bool finished_ = false;                 // guarded by mu_: Finish called, nothing more starts
  size_t queuedBytes_ = 0;                // guarded by mu_
  messaging::Message wire_;               // the message in flight; gRPC reads it until OnWriteDone
  std::shared_ptr<DeliveryStream> self_;  // keeps the reactor alive until OnDone
};

}  // namespace service
