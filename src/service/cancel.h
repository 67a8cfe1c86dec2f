// Ending a call at once, dropping what its stream still holds.
//
// A stream whose reader stopped reading can hold written messages that never leave,
// and its Finish would wait behind them. transport::Call has no operation for that;
// a Call that can reset its stream implements Cancellable, and CancelCall uses it.
#pragma once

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

// Cancels `call` when it is Cancellable; otherwise does nothing, and the call ends
// with the handler's Finish.
void CancelCall(transport::Call& call);

}  // namespace service
