/*
 * Cancels the call only when its runtime type is Cancellable.
 */
#include "service/cancel.h"

namespace service {

void CancelCall(transport::Call& call) {
  if (auto* c = dynamic_cast<Cancellable*>(&call)) c->Cancel();
}

}  // namespace service
