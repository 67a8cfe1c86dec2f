// How the core speaks to a client's delivery stream.
//
// The RPC layer implements this over its server stream; tests use a fake. The core
// (Delivery) keeps at most one send in flight per stream and calls none of these
// while holding a lock of its own.
#pragma once

#include <functional>

#include "bloc/delivery.h"
#include "bloc/glob_cfg.h"
#include "bloc/message.h"
#include "utilz/error.h"

namespace bloc {

class MsgStream {
 public:
  // Reports the outcome of one send: success once the transport took it. It may run
  // on any thread, also before the sending call returns; it must not block.
  using Done = std::function<void(utilz::Error)>;

  virtual ~MsgStream() = default;

  // Sends the response header (keys and values in order), once, before any message.
  virtual void SendHeader(const CallMetadata& header, Done done) = 0;

  // Sends one message in wire form, with the envelope's number as its server_seq.
  virtual void SendMessage(Envelope msg, Done done) = 0;

  // Ends the call from the core's side. Idempotent; a send in flight still reports
  // through its Done, and sends after this fail.
  virtual void Close(StreamClose why) = 0;
};

}  // namespace bloc
