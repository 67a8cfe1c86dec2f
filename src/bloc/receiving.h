// The receiving side of a client: its delivery stream opening and ending, its
// acknowledgements, and the figures of all queues. The queue itself is the client's
// Delivery.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bloc/somebody.h"
#include "bloc/stream.h"
#include "utilz/error.h"

namespace bloc {

// Attaches a newly opened delivery stream to client `userID` (the client is online
// from here on; an older stream of the client is closed as superseded), starts the
// header and backlog send, cancels its pending notifications and dumps the
// registries. An unknown client is logged; no error is ever returned.
utilz::Error RegisterMsgStream(uint32_t userID, std::shared_ptr<MsgStream> stream);

// The transport ended `stream` of client `userID`. When it is the client's current
// stream the client goes offline and what the stream had not delivered is queued;
// otherwise nothing changes.
void EndMsgStream(uint32_t userID, const MsgStream* stream);

struct AckResult {
  uint32_t cleared = 0;
  std::string error;  // empty on success
};

// Acknowledges every queued message of `userID` numbered up to `lastSeq`.
AckResult AckMessages(uint32_t userID, uint64_t lastSeq);

// The registry and the queues as a whole, for monitoring.
struct StateFigures {
  size_t clients = 0;  // registered
  size_t online = 0;   // with an open delivery stream
  size_t channels = 0;
  size_t queuedMessages = 0;  // copies waiting for an acknowledgement
  size_t queuedBytes = 0;
  size_t writtenUnacked = 0;  // of those, copies a stream's transport has taken
};
// Walks every client once (each delivery lock briefly): meant for a scrape, not for a
// hot path.
StateFigures CurrentStateFigures();

}  // namespace bloc
