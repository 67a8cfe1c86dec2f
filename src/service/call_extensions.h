// What the service layer does with a call beyond transport::Call, where a call offers
// it: resetting a stream at once, and writing a message in pieces without copying them.
// A call that does not offer it gets the nearest equivalent through the Call interface.
#pragma once

#include "service/wire_message.h"
#include "transport/call.h"

namespace service {

class Cancellable {
 public:
  // Resets the call's stream now: what it still buffers is dropped, pending reads and
  // writes complete (end of input, false), a later Finish does nothing, and the call's
  // OnCancel callback runs unless the handler finished first. The peer sees CANCELLED.
  virtual void Cancel() = 0;

 protected:
  ~Cancellable() = default;
};

class GatherWritable {
 public:
  // Call::Write for a message in pieces; shared pieces go out without a copy and are
  // released once the transport has let go of them.
  virtual void WritePieces(WireMessage message, transport::Call::WriteDone done) = 0;

 protected:
  ~GatherWritable() = default;
};

// Cancels `call` when it is Cancellable; otherwise does nothing, and the call ends
// with the handler's Finish.
void CancelCall(transport::Call& call);

// Queues `message` on `call` (Call::Write): in pieces when the call is GatherWritable,
// otherwise flattened into one string.
void WriteMessage(transport::Call& call, WireMessage message, transport::Call::WriteDone done);

}  // namespace service
