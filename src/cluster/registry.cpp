/*
 * Reads and writes the cluster's shared client and channel registry in Redis through one
 * connection pool. Loads fetch hashes and member sets in pipelines and parse the settings records
 * with the store's record parsers. Resolve runs one Lua script, so looking up or handing out IDs
 * happens in a single server-side step. Write sends a MULTI/EXEC transaction followed by PUBLISH
 * notices. Member sets are cached per channel in members_, guarded by mu_: loads merge into it
 * through NoteMembers, and Write reads it to send only new members and replaces its entries after
 * the transaction succeeded.
 */
#include "cluster/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "store/records.h"

namespace cluster {

namespace {

constexpr char kIDs[] = "{orv}:ids";
constexpr char kSUIDs[] = "{orv}:suid";
constexpr char kUUIDs[] = "{orv}:uuid";
constexpr char kClientSUID[] = "{orv}:client-suid";
constexpr char kChannelUUID[] = "{orv}:channel-uuid";
constexpr char kClients[] = "{orv}:client";
constexpr char kChannels[] = "{orv}:channel";
// fmt needs "{{" and "}}" to emit literal braces, so channel 7 gives "{orv}:members:7", in the
// same slot as the other keys.
std::string membersKey(uint32_t id) { return fmt::format("{{orv}}:members:{}", id); }

// KEYS: ids, suid, uuid, client-suid, channel-uuid. ARGV: the SUID, then the UUIDs.
// Reply: {id, existed} for the client ({0, 1} for an empty SUID), then one for each
// channel.
constexpr char kResolve[] = R"lua(
local function resolve(map, names, field, key)
  local id = redis.call('HGET', map, key)
  if id then return {tonumber(id), 1} end
  id = redis.call('HINCRBY', KEYS[1], field, 1)
  redis.call('HSET', map, key, id)
  redis.call('HSET', names, id, key)
  return {id, 0}
end
local out = {{0, 1}}
if ARGV[1] ~= '' then out[1] = resolve(KEYS[2], KEYS[4], 'client', ARGV[1]) end
for i = 2, #ARGV do out[#out + 1] = resolve(KEYS[3], KEYS[5], 'channel', ARGV[i]) end
return out
)lua";

// Parses a decimal ID from the start of s; from_chars leaves v untouched on failure, so text with
// no leading digits gives 0 and "12x" gives 12.
uint32_t toID(std::string_view s) {
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The error carries Redis's own message when the reply is an error, and "unexpected reply" for any
// other wrong shape, such as a nil where an array was needed.
utilz::Error replyError(std::string_view what, const Reply& r) {
  return utilz::Error::New(
      fmt::format("redis {}: {}", what, r.IsError() ? r.str : std::string("unexpected reply")));
}

// A hash's fields and values as a map from ID.
std::unordered_map<uint32_t, std::string> idMap(const Reply& r) {
  std::unordered_map<uint32_t, std::string> out;
  // HGETALL replies with a flat array of field, value, field, value; the loop steps two at a time
  // and ignores a trailing odd element. A field that parses to an ID already seen overwrites the
  // earlier value.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out[toID(r.elements[i].str)] = r.elements[i + 1].str;
  }
  return out;
}

std::vector<uint32_t> idList(const Reply& r) {
  std::vector<uint32_t> out;
  for (const Reply& e : r.elements) out.push_back(toID(e.str));
  // SMEMBERS returns members in no fixed order; sorting makes the list ascending, so {"9","3"}
  // becomes {3, 9}.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Two pipelines: first the four ID-to-name and settings hashes, then one SMEMBERS for each channel
// found.
utilz::Result<bloc::StoreContents> SharedRegistry::Load() {
  auto r = pool_->Pipeline({{"HGETALL", kClientSUID},
                            {"HGETALL", kClients},
                            {"HGETALL", kChannelUUID},
                            {"HGETALL", kChannels}});
  if (!r.ok()) return r.error();
  for (const Reply& x : r.value()) {
    // Each HGETALL must be an array (an absent hash comes back as an empty one); an error or any
    // other type aborts the load.
    if (x.type != Reply::Type::kArray) return replyError("load registry", x);
  }
  const auto suids = idMap(r.value()[0]);
  const auto clientRecords = idMap(r.value()[1]);
  const auto uuids = idMap(r.value()[2]);
  const auto channelRecords = idMap(r.value()[3]);

  bloc::StoreContents out;
  // A client exists when it has a SUID entry: a settings record with no SUID is not loaded, and a
  // SUID with no record keeps default settings.
  for (const auto& [id, suid] : suids) {
    bloc::StoredClient c;
    c.id = id;
    c.suid = suid;
    if (auto it = clientRecords.find(id); it != clientRecords.end()) {
      if (utilz::Error err = store::ParseClientRecord(it->second, &c)) return err;
    }
    out.clients.push_back(std::move(c));
  }
  std::vector<Command> memberReads;
  for (const auto& [id, uuid] : uuids) {
    bloc::StoredChannel c;
    c.id = id;
    c.uuid = uuid;
    if (auto it = channelRecords.find(id); it != channelRecords.end()) {
      if (utilz::Error err = store::ParseChannelRecord(it->second, &c)) return err;
    }
    out.channels.push_back(std::move(c));
    // The SMEMBERS command is queued in the order the channel is pushed, so the i-th reply below
    // belongs to out.channels[i]; this pairing is why sorting waits until the members are read.
    memberReads.push_back({"SMEMBERS", membersKey(id)});
  }
  if (!memberReads.empty()) {
    auto m = pool_->Pipeline(memberReads);
    if (!m.ok()) return m.error();
    for (size_t i = 0; i < out.channels.size(); ++i) {
      out.channels[i].members = idList(m.value()[i]);
      // Records what the server holds, so the next Write for this channel sends SADD only for
      // members not in this set.
      NoteMembers(out.channels[i].id, out.channels[i].members);
    }
  }
  // unordered_map iteration order is unspecified; sorting by ID gives callers a stable order.
  std::sort(out.clients.begin(), out.clients.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(out.channels.begin(), out.channels.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

utilz::Result<Resolution> SharedRegistry::Resolve(const std::string& suid,
                                                  const std::vector<std::string>& uuids) {
  // EVAL, the script, the key count 5, the five keys in the order the script's KEYS expects, then
  // ARGV: the SUID first and the UUIDs after. For suid "a" and uuids {"x","y"} ARGV is
  // {"a","x","y"} and three pairs are expected back.
  Command c{"EVAL", kResolve, "5", kIDs, kSUIDs, kUUIDs, kClientSUID, kChannelUUID, suid};
  c.insert(c.end(), uuids.begin(), uuids.end());
  auto r = pool_->Call(c);
  if (!r.ok()) return r.error();
  const Reply& reply = r.value();
  // One pair for the client slot plus one per UUID; any other count or type is reported as an
  // unexpected reply.
  if (reply.type != Reply::Type::kArray || reply.elements.size() != uuids.size() + 1) {
    return replyError("resolve registration", reply);
  }
  auto entry = [](const Reply& e) {
    Resolution::Entry out;
    // A pair that is not two elements leaves the entry at id 0, existed false; existed is true
    // only when the second element is exactly 1.
    if (e.elements.size() == 2) {
      out.id = static_cast<uint32_t>(e.elements[0].AsInteger());
      out.existed = e.elements[1].AsInteger() == 1;
    }
    return out;
  };
  Resolution res;
  res.client = entry(reply.elements[0]);
  for (size_t i = 1; i < reply.elements.size(); ++i) res.channels.push_back(entry(reply.elements[i]));
  return res;
}

utilz::Result<std::optional<bloc::StoredClient>> SharedRegistry::LoadClient(uint32_t id) {
  const std::string key = std::to_string(id);
  auto r = pool_->Pipeline({{"HGET", kClientSUID, key}, {"HGET", kClients, key}});
  if (!r.ok()) return r.error();
  // A Redis error reply in either slot fails the call, the SUID lookup's error reported first; a
  // missing field is a nil, not an error.
  if (r.value()[0].IsError() || r.value()[1].IsError()) {
    return replyError("load client", r.value()[0].IsError() ? r.value()[0] : r.value()[1]);
  }
  // The SUID entry decides existence: without it the client is absent even if a settings record is
  // stored.
  if (r.value()[0].IsNil()) return std::optional<bloc::StoredClient>();
  bloc::StoredClient c;
  c.id = id;
  c.suid = r.value()[0].str;
  if (!r.value()[1].IsNil()) {
    if (utilz::Error err = store::ParseClientRecord(r.value()[1].str, &c)) return err;
  }
  return std::optional<bloc::StoredClient>(std::move(c));
}

utilz::Result<std::optional<bloc::StoredChannel>> SharedRegistry::LoadChannel(uint32_t id) {
  const std::string key = std::to_string(id);
  auto r = pool_->Pipeline(
      {{"HGET", kChannelUUID, key}, {"HGET", kChannels, key}, {"SMEMBERS", membersKey(id)}});
  if (!r.ok()) return r.error();
  for (const Reply& x : r.value()) {
    if (x.IsError()) return replyError("load channel", x);
  }
  // As for clients, the UUID entry decides existence; an absent member set gives an empty list.
  if (r.value()[0].IsNil()) return std::optional<bloc::StoredChannel>();
  bloc::StoredChannel c;
  c.id = id;
  c.uuid = r.value()[0].str;
  if (!r.value()[1].IsNil()) {
    if (utilz::Error err = store::ParseChannelRecord(r.value()[1].str, &c)) return err;
  }
  c.members = idList(r.value()[2]);
  // Noted as in Load, so a later Write skips members already on the server.
  NoteMembers(id, c.members);
  return std::optional<bloc::StoredChannel>(std::move(c));
}

utilz::Result<std::vector<std::vector<uint32_t>>> SharedRegistry::Members(
    const std::vector<uint32_t>& channels) {
  std::vector<Command> cmds;
  // One SMEMBERS per channel, so reply i is channel i's set and the result keeps the caller's
  // order.
  for (uint32_t id : channels) cmds.push_back({"SMEMBERS", membersKey(id)});
  auto r = pool_->Pipeline(cmds);
  if (!r.ok()) return r.error();
  std::vector<std::vector<uint32_t>> out;
  for (const Reply& x : r.value()) {
    // SMEMBERS of a missing key returns an empty array, so a non-array here is an error reply.
    if (x.type != Reply::Type::kArray) return replyError("read members", x);
    out.push_back(idList(x));
  }
  return out;
}

void SharedRegistry::NoteMembers(uint32_t channelID, const std::vector<uint32_t>& members) {
  utilz::MutexLock lock(mu_);
  // The cached set only grows: members are merged in and never removed.
  members_[channelID].insert(members.begin(), members.end());
}

// Builds every command first, then sends writes and notices in one pipeline.
utilz::Error SharedRegistry::Write(const bloc::StoreBatch& b, const std::string& relay) {
  std::vector<Command> cmds;
  std::vector<std::string> notices;
  for (const bloc::StoredClient& c : b.putClients) {
    const std::string id = std::to_string(c.id);
    // Each client put writes three fields: its settings record, ID to SUID, and SUID to ID.
    cmds.push_back({"HSET", kClients, id, store::ClientRecord(c)});
    cmds.push_back({"HSET", kClientSUID, id, c.suid});
    cmds.push_back({"HSET", kSUIDs, c.suid, id});
    notices.push_back(fmt::format("c {} {}", c.id, relay));
  }
  for (uint32_t idNum : b.removeClients) {
    const std::string id = std::to_string(idNum);
    // Removal deletes the client's settings record from {orv}:client and announces it.
    cmds.push_back({"HDEL", kClients, id});
    notices.push_back(fmt::format("c {} {}", idNum, relay));
  }
  std::vector<std::pair<uint32_t, std::set<uint32_t>>> written;
  {
    // Held while members_ is read and extended, since NoteMembers and other writes change it from
    // other threads.
    utilz::MutexLock lock(mu_);
    for (const bloc::StoredChannel& c : b.putChannels) {
      const std::string id = std::to_string(c.id);
      bloc::StoredChannel settings = c;
      // Members are cleared from the copy so the channel's record carries settings; members live
      // in their own set.
      settings.members.clear();
      cmds.push_back({"HSET", kChannels, id, store::ChannelRecord(settings)});
      cmds.push_back({"HSET", kChannelUUID, id, c.uuid});
      cmds.push_back({"HSET", kUUIDs, c.uuid, id});
      // Members only ever join: add those not known to be there already.
      std::set<uint32_t> now(c.members.begin(), c.members.end());
      // operator[] creates an empty set for a channel never noted, so all its members are sent.
      const std::set<uint32_t>& before = members_[c.id];
      Command add{"SADD", membersKey(c.id)};
      for (uint32_t m : now) {
        if (!before.count(m)) add.push_back(std::to_string(m));
      }
      // add starts with two words, "SADD" and the key, so more than two means at least one new
      // member. With before {1,2} and members {2,3}, "SADD key 3" is sent and written holds
      // {1,2,3}.
      if (add.size() > 2) cmds.push_back(std::move(add));
      now.insert(before.begin(), before.end());
      written.emplace_back(c.id, std::move(now));
      notices.push_back(fmt::format("h {} {}", c.id, relay));
    }
  }
  // Every notice comes with at least one command, so an empty batch has nothing to announce
  // either.
  if (cmds.empty()) return {};
  // Applied whole (a transaction), then announced.
  cmds.insert(cmds.begin(), Command{"MULTI"});
  cmds.push_back({"EXEC"});
  for (std::string& n : notices) cmds.push_back({"PUBLISH", kRegistryNotices, std::move(n)});
  auto r = pool_->Pipeline(cmds);
  if (!r.ok()) return r.error();
  // The EXEC reply sits just before the notices' replies: one client put gives 3 writes plus
  // MULTI, EXEC and one PUBLISH, 6 commands, so EXEC is at 6 - 1 - 1 = 4.
  const Reply& exec = r.value()[cmds.size() - notices.size() - 1];
  // EXEC returns an array of the queued commands' replies; anything else fails the write. PUBLISH
  // replies are not checked.
  if (exec.type != Reply::Type::kArray) return replyError("write registry", exec);
  for (const Reply& x : exec.elements) {
    if (x.IsError()) return replyError("write registry", x);
  }
  utilz::MutexLock lock(mu_);
  // The cache takes the new members only after success, so a failed write leaves it unchanged and
  // the same members are sent again next time.
  for (auto& [id, now] : written) members_[id] = std::move(now);
  return {};
}

}  // namespace cluster
