/*
 * Sends a cancel or a write through Cancellable or GatherWritable when the call's runtime type
 * implements them. Otherwise it falls back to plain Call behaviour.
 */
#include "service/call_extensions.h"

#include <utility>

namespace service {

void CancelCall(transport::Call& call) {
  if (auto* c = dynamic_cast<Cancellable*>(&call)) c->Cancel();
}

void WriteMessage(transport::Call& call, WireMessage message, transport::Call::WriteDone done) {
  if (auto* g = dynamic_cast<GatherWritable*>(&call)) {
    g->WritePieces(std::move(message), std::move(done));
    return;
  }
  call.Write(message.Flatten(), std::move(done));
}

}  // namespace service
