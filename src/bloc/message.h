// The core message records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bloc {

// A channel message. Payload bytes are shared, never copied, between the request,
// the queues and the outgoing wire messages.
struct Message {
  uint32_t FromRlyUserId = 0;
  uint32_t ToRlyChanId = 0;
  uint32_t Options = 0;
  std::shared_ptr<const std::string> Data;
  uint64_t Seq = 0;
  std::string SenderUuid;
  uint32_t SenderCounter = 0;
};

using MessagePtr = std::shared_ptr<const Message>;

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
