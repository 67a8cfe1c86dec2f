// The core's side of running many relays as one: what it asks of the shared state when
// a cluster is configured. Null (CurrentCluster) for a relay on its own.
//
// The rules the core keeps with a cluster:
// - A client's copies are numbered by the relay that holds its delivery stream (its
//   Delivery, exactly as without a cluster), and committed through the journal only
//   while that relay still holds the client. A client no relay holds is numbered in the
//   shared store itself, in the same step that checks that nobody holds it.
// - A copy for a client held by another relay goes to that relay, which writes it live
//   or numbers it. It is live until then: best effort, like any live copy.
// - In acknowledged mode (Config.AckedDelivery, the same on every relay) no relay numbers
//   copies itself: every copy is numbered in the shared store, and the relay holding its
//   client is woken to read it from there into the client's Delivery. A sender's answer
//   comes once the copy is in the shared store, so it outlives any relay.
// - A stream's backlog is what the shared store holds for the client when its relay
//   claims it; the claim and the read are one step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bloc/message.h"
#include "utilz/error.h"

namespace bloc {

class MsgStream;

class Cluster {
 public:
  virtual ~Cluster() = default;

  // Makes the client `suid` and the channels `channelUUIDs` known to this relay's
  // registry under their cluster-wide IDs: loads those another relay registered,
  // reserves IDs for new ones. Called before a registration changes the registry. An
  // empty `suid` resolves the channels only.
  virtual utilz::Error ResolveRegistration(const std::string& suid,
                                           const std::vector<std::string>& channelUUIDs) = 0;

  // Claims client `clientID` for this relay, fills its Delivery with the backlog the
  // shared store holds, and attaches `stream`; on a worker, not on the caller's thread.
  // A claim that fails ends the stream with UNAVAILABLE.
  virtual void OpenStream(uint32_t clientID, std::shared_ptr<MsgStream> stream) = 0;
  // The client's stream on this relay ended: once what it queued is committed, the
  // relay stops holding it.
  virtual void StreamEnded(uint32_t clientID) = 0;

  // Reads client `clientID` and channel `channelID` (0: none) from the shared registry
  // into this relay's, for a call that names one this relay does not know (yet).
  virtual void Refresh(uint32_t clientID, uint32_t channelID) = 0;

  // Acknowledges in the shared store; the number of copies cleared.
  virtual utilz::Result<uint32_t> Ack(uint32_t clientID, uint64_t lastSeq) = 0;

  // Ends this relay's part in the cluster (its claims, its threads). Idempotent.
  virtual void Stop() = 0;
};

Cluster* CurrentCluster();
// Installs `cluster`, stopping the one installed before.
void SetCluster(std::shared_ptr<Cluster> cluster);

}  // namespace bloc
