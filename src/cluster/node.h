// This relay as one of many sharing their state in Redis.
//
// What it adds to the core (bloc/cluster.h has the rules):
// - the journal's store (MakeStore): registry changes to the shared registry, copies
//   this relay numbered to their clients' queues while it still holds them, and copies
//   for clients it does not hold to the shared store, which numbers them or names the
//   relay holding the client, to which they then go live;
// - claims: a stream opened here claims its client (presence with an expiry, renewed
//   while the stream lasts) and reads the backlog in the same step; the relay that held
//   the client before is told to let it go;
// - a subscriber of its own on the first server: copies and notices other relays send
//   to this one ("orv:relay:<relay ID>"), and registry changes.
// A relay that loses the connection keeps its streams open, answers calls that need the
// shared state with an error, and picks up by itself when Redis is back (reloading the
// registry, since notices may have been missed meanwhile).
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bloc/cluster.h"
#include "bloc/store.h"
#include "cluster/client_queues.h"
#include "cluster/redis.h"
#include "cluster/registry.h"
#include "utilz/mutex.h"
#include "utilz/timer.h"

namespace cluster {

struct NodeOptions {
  std::vector<Address> servers;
  // Connections to each server.
  size_t poolSize = 8;
  // How long a relay's claim on a client outlives its last renewal.
  std::chrono::milliseconds presenceTTL{10000};
};

class Node : public bloc::Cluster, public std::enable_shared_from_this<Node> {
 public:
  // Connects to every server (each must answer) and names this relay.
  static utilz::Result<std::shared_ptr<Node>> Connect(NodeOptions options);
  ~Node() override;

  // The journal's store for this relay.
  std::unique_ptr<bloc::Store> MakeStore();

  // Starts the subscriber and the renewal of claims.
  void Start();
  // Ends every claim this relay holds and stops the subscriber. Idempotent.
  void Stop() override;

  const std::string& RelayID() const { return relayID_; }
  SharedRegistry& Registry() { return registry_; }
  ClientQueues& Queues() { return queues_; }

  utilz::Error ResolveRegistration(const std::string& suid,
                                   const std::vector<std::string>& channelUUIDs) override;
  void OpenStream(uint32_t clientID, std::shared_ptr<bloc::MsgStream> stream) override;
  void StreamEnded(uint32_t clientID) override;
  utilz::Result<uint32_t> Ack(uint32_t clientID, uint64_t lastSeq) override;
  void Refresh(uint32_t clientID, uint32_t channelID) override;

  // Sends `payload` to relay `relay`'s channel.
  void Tell(const std::string& relay, const std::string& payload);
  // Acknowledged mode: tells each relay that the shared store numbered copies for
  // these clients it holds, so that it reads them (this relay reads its own on a worker).
  void Wake(const std::map<std::string, std::set<uint32_t>>& clientsByRelay);

  // Sends each relay its copies of `msg` to write live or number; returns the clients
  // whose relay did not get them (no subscriber: it died or lost its connection).
  std::vector<uint32_t> SendLive(const bloc::MessagePtr& msg,
                                 const std::vector<std::pair<std::string, uint32_t>>& relayAndClient);

 private:
  Node(NodeOptions options, std::vector<std::shared_ptr<Pool>> pools, std::string relayID);

  void claim(uint32_t clientID, std::shared_ptr<bloc::MsgStream> stream);
  void release(uint32_t clientID);
  void renew();
  void subscriberLoop();
  void onRelayMessage(const std::string& payload);
  void onRegistryNotice(const std::string& payload);
  void reloadRegistry();
  // Ends the streams of those `clients` held here whose queue holds numbers this relay
  // did not hand out (another relay numbered copies while this one could not be
  // reached): their clients reconnect and read the backlog from the shared store. In
  // acknowledged mode, where every number is the shared store's, it reads them instead.
  void checkNumbers(const std::vector<uint32_t>& clients);
  // Reads what the shared store queued for each of `clients` above what its Delivery
  // knows, into the Delivery, for a client whose stream is open here.
  void pull(const std::vector<uint32_t>& clients);
  // Waits until what this relay handed to the journal so far is committed or refused.
  void waitForJournal();

  const NodeOptions options_;
  std::vector<std::shared_ptr<Pool>> pools_;
  const std::string relayID_;
  ClientQueues queues_;
  SharedRegistry registry_;

  utilz::Mutex mu_;
  std::set<uint32_t> held_ ABSL_GUARDED_BY(mu_);
  int subscriberFd_ ABSL_GUARDED_BY(mu_) = -1;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  // One claim at a time per client (striped).
  static constexpr size_t kClaimStripes = 64;
  utilz::Mutex claimMu_[kClaimStripes];

  std::atomic<bool> stopping_{false};
  std::thread subscriber_;
  utilz::TimerHandle renewTimer_;
};

}  // namespace cluster
