// The core message records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bloc {

// A channel message as it was sent. Routing makes one shared record of it for all
// recipients; payload bytes are shared, never copied, between the request, the
// record and the outgoing wire messages.
struct Message {
  uint32_t FromRlyUserId = 0;
  uint32_t ToRlyChanId = 0;
  uint32_t Options = 0;
  std::shared_ptr<const std::string> Data;
  std::string SenderUuid;
  uint32_t SenderCounter = 0;
};

using MessagePtr = std::shared_ptr<const Message>;

// One recipient's copy of a message: the shared record and the number it carries for
// that recipient (0 when it is written live). This is all a queue holds per message.
struct Envelope {
  MessagePtr msg;
  uint64_t Seq = 0;
  // The copy's message record in the store; 0 without a store.
  uint64_t StoreID = 0;
};

// A message directed at one member of a channel.
struct MessageOne {
  uint32_t FromRlyUserId = 0;
  uint32_t ToRlyUserId = 0;
  uint32_t ToRlyChanId = 0;
  std::shared_ptr<const std::string> Data;
  std::string SenderUuid;
  uint32_t SenderCounter = 0;
};

}  // namespace bloc
