// Each client's queue, numbers and presence, kept in Redis and shared by every relay.
//
// Keys of client N, all under the hash tag {c:N} so that they sit on one server (one
// slot, for a Redis Cluster):
//   {c:N}:q  a stream: the queued copies, the entry ID of a copy being "<number>-0";
//            fields f (sender), c (channel), o (options), u (sender UUID),
//            k (sender counter), d (payload), s (bytes the queue bound counts)
//   {c:N}:n  a hash: seq (highest number handed out), acked (highest acknowledged),
//            bytes (bytes of the copies in the queue)
//   {c:N}:p  a string with an expiry: the relay that holds the client's stream
// Every change is one script, so a number is handed out, its copy added and the
// presence read in one step that no other relay can split: a copy is in the queue
// before anyone can see its number, and a relay that claims the client after the
// copy was added reads it in the backlog, while one that claimed it before is named
// in the reply, to be woken.
//
// Clients are spread over the servers by KeySlot of their hash tag (redis.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bloc/delivery.h"
#include "bloc/message.h"
#include "cluster/redis.h"
#include "utilz/error.h"

namespace cluster {

// A numbered copy read back from a queue.
struct QueuedCopy {
  uint64_t seq = 0;
  bloc::MessagePtr msg;
};

struct EnqueueRequest {
  uint32_t clientID = 0;
  bloc::MessagePtr msg;
  // When the client is held by a relay, do not number the copy: name the relay, which
  // writes it live or numbers it itself.
  bool liveWhenHeld = false;
};

struct EnqueueResult {
  enum class What {
    kNumbered,  // added to the queue under `seq`
    kHeld,      // not added: the client's stream is at `relay`
    kRefused,   // not added: the queue is at its bound
  };
  What what = What::kNumbered;
  uint64_t seq = 0;
  // The relay that holds the client's stream, when one does (for kNumbered too: the
  // relay to wake).
  std::string relay;
};

// What a relay reads when it takes over a client's stream.
struct Claim {
  uint64_t lastAcked = 0;
  uint64_t lastSeq = 0;  // highest number handed out
  std::vector<QueuedCopy> backlog;
  // The relay that held the client until now (empty when none, or this one).
  std::string previous;
};

struct AckResult {
  uint32_t cleared = 0;
  // The client's highest acknowledged number after the call.
  uint64_t lastAcked = 0;
  // The relay that holds the client's stream; empty when none.
  std::string holder;
};

// A copy the relay holding its client numbered itself.
struct NumberedCopy {
  uint32_t clientID = 0;
  uint64_t seq = 0;
  bloc::MessagePtr msg;
};

struct QueueFigures {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t lastSeq = 0;
  uint64_t lastAcked = 0;
};

class ClientQueues {
 public:
  // `shards`: one pool per server, in the order the servers were named.
  explicit ClientQueues(std::vector<std::shared_ptr<Pool>> shards);

  // Numbers and adds each copy, one pipeline per server involved. Results in request
  // order. An error means none of the results is known: some copies may have been
  // added (with numbers that are then never seen twice) and the caller must answer
  // its sender with an error.
  utilz::Result<std::vector<EnqueueResult>> Enqueue(const std::vector<EnqueueRequest>& copies,
                                                    const bloc::DeliveryLimits& limits);

  // Adds copies numbered by `relay`, each only while `relay` still holds its client
  // and its number is above every number handed out: true for each that was added.
  utilz::Result<std::vector<bool>> Put(const std::vector<NumberedCopy>& copies,
                                       const std::string& relay);

  // The copies numbered above `afterSeq`, ascending, at most `limit`.
  utilz::Result<std::vector<QueuedCopy>> Read(uint32_t clientID, uint64_t afterSeq,
                                              size_t limit);

  // Clears the queued copies numbered up to `lastSeq`, lowered first to the highest
  // number handed out; nothing when that is not above the highest acknowledged.
  utilz::Result<AckResult> Ack(uint32_t clientID, uint64_t lastSeq);

  // Names `relay` as the holder of the client's stream for `ttl`, and reads the numbers
  // and the backlog (at most `limit` copies) in the same step.
  utilz::Result<Claim> ClaimStream(uint32_t clientID, const std::string& relay,
                                   std::chrono::milliseconds ttl, size_t limit);
  // Extends the presence of each client that `relay` still holds; returns those it no
  // longer holds (expired, or claimed by another relay).
  utilz::Result<std::vector<uint32_t>> Renew(const std::vector<uint32_t>& clients,
                                             const std::string& relay,
                                             std::chrono::milliseconds ttl);
  // Ends the presence if it still names `relay`.
  utilz::Error Release(uint32_t clientID, const std::string& relay);
  // The relay holding the client's stream; empty when none.
  utilz::Result<std::string> Holder(uint32_t clientID);

  utilz::Result<QueueFigures> Figures(uint32_t clientID);
  // The highest number handed out to each client, one pipeline per server.
  utilz::Result<std::vector<uint64_t>> LastSeqs(const std::vector<uint32_t>& clients);

  // The server that holds client `clientID`'s keys.
  size_t ShardOf(uint32_t clientID) const;

 private:
  // Runs `commands` (each sent to shard `shard[i]`), one pipeline per server; scripts
  // are sent by their digest and loaded where the server does not know them yet.
  utilz::Result<std::vector<Reply>> run(const std::vector<size_t>& shard,
                                        const std::vector<Command>& commands);

  std::vector<std::shared_ptr<Pool>> shards_;
};

// The bytes one copy of `m` counts against the queue bound (as the relay counts them).
uint64_t CopyBytes(const bloc::Message& m);

}  // namespace cluster
