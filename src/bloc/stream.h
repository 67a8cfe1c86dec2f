// How the core speaks to a client's delivery stream.
//
// The RPC layer implements this over its server stream; tests use a fake. Writes to
// one stream never overlap: the implementation serializes header, backlog messages
// and direct deliveries, one whole message at a time. No core lock is held while any
// of these is called.
#pragma once

#include <functional>

#include "bloc/glob_cfg.h"
#include "bloc/message.h"
#include "utilz/error.h"

namespace bloc {

class MsgStream {
 public:
  // Reports the outcome of one send. It may run on any thread, also before the
  // sending call returns; it must not block.
  using Done = std::function<void(utilz::Error)>;

  virtual ~MsgStream() = default;

  // Sends the response header (keys and values in order) once, before any message.
  virtual void SendHeader(const CallMetadata& header, Done done) = 0;

  // Sends one message in wire form and reports when the transport took it or failed.
  virtual void SendMessage(MessagePtr msg, Done done) = 0;

  // Direct delivery: hands the message to the stream without waiting for the write.
  // Returns false, without taking the message, when the stream can no longer send.
  virtual bool TrySend(MessagePtr msg) = 0;
};

}  // namespace bloc
