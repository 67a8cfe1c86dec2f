// Channels and their registries, and the subscription steps of a registration.
//
// Channels are never removed, only marked Deleted. The lock order is in utilz/mutex.h.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bloc/somebody.h"
#include "utilz/error.h"
#include "utilz/mutex.h"

namespace bloc {

struct Channel {
  Channel(uint32_t id, std::string uuid) : ID(id), Uuid(std::move(uuid)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Immutable; readable without the lock.
  const uint32_t ID;
  const std::string Uuid;

  mutable utilz::SharedMutex mu;

  bool NotificationEnabled ABSL_GUARDED_BY(mu) = true;
  std::string Alias ABSL_GUARDED_BY(mu);
  std::set<uint32_t> Somebodys ABSL_GUARDED_BY(mu);
  bool Deleted ABSL_GUARDED_BY(mu) = false;

  // Membership test under the reader lock.
  bool HasMember(uint32_t somebodyID) const;
  // Copy of the member set under the reader lock.
  std::vector<uint32_t> Members() const;
  bool IsDeleted() const;
};

using ChannelPtr = std::shared_ptr<Channel>;

// Registry look-ups; null when absent. The UUID is used as given (no trimming).
ChannelPtr GetChannel(uint32_t id);
ChannelPtr GetChannelByUUID(const std::string& uuid);

// Every registered channel, in registry order (a snapshot of references).
std::vector<ChannelPtr> AllChannels();

// Snapshot import: the channel registered under `uuid` (*created false), or a new one
// with the next channel ID that `init` fills in before it becomes visible (*created
// true). One step under the registry's writer lock.
ChannelPtr RestoreChannel(const std::string& uuid, const std::function<void(Channel&)>& init,
                          bool* created);

// Store load: registers a new channel under its stored ID; the ID counter continues
// above it. Neither the ID nor the UUID may be registered already.
ChannelPtr RestoreChannelWithID(uint32_t id, const std::string& uuid);

// Subscribes client `userID` to each channel (UUIDs trimmed), creating channels on
// first sight; `adminMetadata` is empty or parallel to `channelUUIDs`, and when
// given replaces each channel's settings. Returns one channel ID per UUID, in input
// order. Errors (length mismatches, unknown client) leave everything unchanged.
// A channel or the client is noted for the store only when this changed it (a new
// channel or membership, other settings); one it left as it was is waited for when a
// change to it is still on its way to the store.
utilz::Result<std::vector<uint32_t>> ProcessChannels(
    const std::vector<std::string>& channelUUIDs, const std::vector<ChannelMetadata>& adminMetadata,
    const std::vector<SomebodyChannelMetadata>& userMetadata, uint32_t userID);

// The core of a registration: finds or creates the client, subscribes it and
// replaces its channel list and relay alias. Null when subscribing failed (the client
// record stays registered).
SomebodyPtr ClientHelloTrusted(const std::string& user_uuid, const std::string& authChan,
                               const std::string& relayAlias,
                               const std::vector<std::string>& channelUUIDs,
                               const std::vector<ChannelMetadata>& adminMetadata,
                               const std::vector<SomebodyChannelMetadata>& userMetadata);

// Marks the channel with exactly this UUID as removed; only a member may do so.
// Removing a removed channel succeeds again.
utilz::Error RemoveChannel(uint32_t userID, const std::string& uuid);

// Subscribes a registered client to more channels (as ProcessChannels). The client's
// Channels list keeps the channels of its last full registration.
utilz::Result<std::vector<uint32_t>> RegisterMoreChannels(
    uint32_t userID, const std::vector<std::string>& channelUUIDs,
    const std::vector<ChannelMetadata>& adminMetadata,
    const std::vector<SomebodyChannelMetadata>& userMetadata);

// Replaces the client's own settings for a channel of its last registration and, for
// a member, the channel's settings. A refused admin change keeps the user change.
utilz::Error UpdateChannelMetadata(uint32_t userID, uint32_t channelID,
                                   const std::optional<SomebodyChannelMetadata>& userMetadata,
                                   const std::optional<ChannelMetadata>& adminMetadata);

// Dumps the channel registry to standard output (printed at every log level) as one
// write after the registry lock is released; nothing with Config.NoRegistryDump.
void PrintChannels();

// Clears both channel registries and the ID counter. Tests only.
void resetChannelsForTest();

}  // namespace bloc
