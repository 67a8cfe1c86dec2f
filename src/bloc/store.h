// The storage interface of the relay core: what a store keeps of the relay's state and
// how changes reach it.
//
// The in-memory registries and queues stay the serving copy; a store is written
// behind them by the journal (journal.h), one batch at a time, and read once at start.
// Nothing here assumes that a store is local or fast: a batch is one call that may
// take a network round trip, and it is applied whole or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bloc/message.h"
#include "utilz/error.h"

namespace bloc {

// A client's registration as a store keeps it.
struct StoredClient {
  uint32_t id = 0;
  std::string suid;
  std::string relayAlias;
  std::string fcmToken;
  bool fcmTokenError = false;
  std::vector<uint32_t> channels;  // of the client's last full registration, in order
  struct ChannelSettings {
    uint32_t channelID = 0;
    bool notificationEnabled = false;
    std::string alias;
  };
  std::vector<ChannelSettings> channelSettings;
  std::string certFingerprint;
  // Next number to hand out and the highest acknowledged one. At load the next number
  // is raised above every number the store still holds for the client.
  uint64_t nextSeq = 1;
  uint64_t lastAckedSeq = 0;
};

struct StoredChannel {
  uint32_t id = 0;
  std::string uuid;
  bool notificationEnabled = true;
  std::string alias;
  bool deleted = false;
  std::vector<uint32_t> members;
};

// One queued copy of a message: recipient, its number there, and the message record.
struct StoredQueueEntry {
  uint32_t clientID = 0;
  uint64_t seq = 0;
  uint64_t messageID = 0;
};

// A batch: applied whole, in this order: client and channel puts, client removals,
// new messages with their queue entries, acknowledgements, dropped message records.
struct StoreBatch {
  std::vector<StoredClient> putClients;
  std::vector<uint32_t> removeClients;
  std::vector<StoredChannel> putChannels;
  // A message record, stored once, and the queue entries that refer to it.
  struct NewMessage {
    uint64_t id = 0;
    MessagePtr msg;
    std::vector<std::pair<uint32_t, uint64_t>> recipients;  // client ID, number
  };
  std::vector<NewMessage> messages;
  // Records the number as the client's highest acknowledged one: its queue entries
  // numbered up to it are no longer part of its queue.
  std::vector<std::pair<uint32_t, uint64_t>> acks;
  // Message records no queue entry needs any more.
  std::vector<uint64_t> dropMessages;
  // Copies for clients this relay does not hold, numbered by the store itself (a
  // cluster's shared store, where another relay may hold them); a store that numbers
  // nothing itself refuses a batch with any.
  struct RemoteCopies {
    MessagePtr msg;
    std::vector<uint32_t> recipients;
    // Besides `recipients`: every member of this channel (as the store holds it when
    // the batch is applied) but those in `exclude`; 0 for none.
    uint32_t channelID = 0;
    std::vector<uint32_t> exclude;
  };
  std::vector<RemoteCopies> remote;

  bool empty() const {
    return putClients.empty() && removeClients.empty() && putChannels.empty() &&
           messages.empty() && acks.empty() && dropMessages.empty() && remote.empty();
  }
};

// Everything a store holds, as read at start.
struct StoreContents {
  std::vector<StoredClient> clients;
  std::vector<StoredChannel> channels;
  std::vector<std::pair<uint64_t, MessagePtr>> messages;  // by record ID
  // The entries of registered clients above their highest acknowledged number, per
  // client in ascending number.
  std::vector<StoredQueueEntry> queue;
  // Records that no such entry refers to (the start drops them).
  std::vector<uint64_t> unreferenced;
  uint64_t maxMessageID = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Reads the whole state. Called once, before any Commit.
  virtual utilz::Result<StoreContents> Load() = 0;

  // Applies `batch` durably, all or nothing. An error means nothing of it was applied;
  // the store stays usable and a later Commit may succeed.
  virtual utilz::Error Commit(const StoreBatch& batch) = 0;
};

}  // namespace bloc
