// The registry every relay of a cluster shares: client and channel IDs, names and
// settings, and channel members. It is small beside the queues and lives on the first
// server, every key under the hash tag {orv} (one slot), so one script can read and
// change any of it:
//   {orv}:ids             hash: the last client and channel IDs handed out
//   {orv}:suid            hash: client SUID -> ID      {orv}:client-suid   ID -> SUID
//   {orv}:uuid            hash: channel UUID -> ID     {orv}:channel-uuid  ID -> UUID
//   {orv}:client          hash: ID -> the client's settings record (JSON)
//   {orv}:channel         hash: ID -> the channel's settings record (JSON, no members)
//   {orv}:members:<ID>    set: the channel's members
// Members only ever join a channel, and are added one by one, never by writing the
// whole set, so two relays that register members of one channel at once lose nothing.
// Every change is announced on the channel "orv:registry" ("c ID RELAY" for a client,
// "h ID RELAY" for a channel), and each relay reloads what another one changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bloc/store.h"
#include "cluster/redis.h"
#include "utilz/error.h"
#include "utilz/mutex.h"

namespace cluster {

inline constexpr char kRegistryNotices[] = "orv:registry";

struct Resolution {
  struct Entry {
    uint32_t id = 0;
    bool existed = false;
  };
  Entry client;
  std::vector<Entry> channels;  // in the order asked
};

class SharedRegistry {
 public:
  explicit SharedRegistry(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Every client and channel (with members); queues are not part of it.
  utilz::Result<bloc::StoreContents> Load();

  // The IDs of client `suid` and of the channels `uuids`: those registered already, or
  // new ones reserved now (unique across the cluster), in one step. An empty `suid`
  // resolves the channels only.
  utilz::Result<Resolution> Resolve(const std::string& suid, const std::vector<std::string>& uuids);

  // One client's or channel's record as stored; nullopt when there is none.
  utilz::Result<std::optional<bloc::StoredClient>> LoadClient(uint32_t id);
  utilz::Result<std::optional<bloc::StoredChannel>> LoadChannel(uint32_t id);

  // The members of each channel, in one pipeline.
  utilz::Result<std::vector<std::vector<uint32_t>>> Members(const std::vector<uint32_t>& channels);

  // Writes the registry part of `batch` and announces it, as `relay`, in one pipeline.
  utilz::Error Write(const bloc::StoreBatch& batch, const std::string& relay);

  // Members this relay knows the shared registry holds for a channel: the next write
  // adds the others.
  void NoteMembers(uint32_t channelID, const std::vector<uint32_t>& members);

 private:
  std::shared_ptr<Pool> pool_;
  utilz::Mutex mu_;
  std::unordered_map<uint32_t, std::set<uint32_t>> members_ ABSL_GUARDED_BY(mu_);
};

}  // namespace cluster
