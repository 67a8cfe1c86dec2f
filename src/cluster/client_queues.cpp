#include "cluster/client_queues.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

namespace cluster {

namespace {

// A script sent by its SHA-1 digest, with its text at hand for a server that has not
// seen it yet.
struct Script {
  explicit Script(std::string text) : body(std::move(text)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha1(), nullptr);
    for (unsigned int i = 0; i < len; ++i) sha += fmt::format("{:02x}", digest[i]);
  }
  // EVALSHA with these keys and arguments.
  Command Call(const std::vector<std::string>& keys, std::vector<std::string> args) const {
    Command c{"EVALSHA", sha, std::to_string(keys.size())};
    c.insert(c.end(), keys.begin(), keys.end());
    for (std::string& a : args) c.push_back(std::move(a));
    return c;
  }
  std::string body;
  std::string sha;
};

// KEYS: queue, numbers, presence. ARGV: live-when-held (0/1), bound in messages, bound
// in bytes, the copy's bytes, then its fields f c o u k d.
// Reply: {number, 0 numbered | 1 held | 2 refused, holder}.
const Script kEnqueue(R"lua(
local holder = redis.call('GET', KEYS[3]) or ''
if ARGV[1] == '1' and holder ~= '' then return {0, 1, holder} end
local bytes = tonumber(redis.call('HGET', KEYS[2], 'bytes') or '0')
if redis.call('XLEN', KEYS[1]) >= tonumber(ARGV[2]) or
   bytes + tonumber(ARGV[4]) > tonumber(ARGV[3]) then
  return {0, 2, holder}
end
local seq = redis.call('HINCRBY', KEYS[2], 'seq', 1)
redis.call('XADD', KEYS[1], string.format('%d-0', seq), 'f', ARGV[5], 'c', ARGV[6],
           'o', ARGV[7], 'u', ARGV[8], 'k', ARGV[9], 'd', ARGV[10], 's', ARGV[4])
redis.call('HINCRBY', KEYS[2], 'bytes', ARGV[4])
return {seq, 0, holder}
)lua");

// KEYS: queue, numbers, presence. ARGV: the holding relay, the number, the copy's
// bytes, then its fields f c o u k d. Reply: 1 added, 0 refused.
const Script kPut(R"lua(
if redis.call('GET', KEYS[3]) ~= ARGV[1] then return 0 end
local last = tonumber(redis.call('HGET', KEYS[2], 'seq') or '0')
if tonumber(ARGV[2]) <= last then return 0 end
redis.call('XADD', KEYS[1], ARGV[2] .. '-0', 'f', ARGV[4], 'c', ARGV[5], 'o', ARGV[6],
           'u', ARGV[7], 'k', ARGV[8], 'd', ARGV[9], 's', ARGV[3])
redis.call('HSET', KEYS[2], 'seq', ARGV[2])
redis.call('HINCRBY', KEYS[2], 'bytes', ARGV[3])
return 1
)lua");

// KEYS: queue, numbers, presence. ARGV: the number acknowledged. Reply: {cleared,
// highest acknowledged, holder}.
const Script kAck(R"lua(
local holder = redis.call('GET', KEYS[3]) or ''
local last = tonumber(redis.call('HGET', KEYS[2], 'seq') or '0')
local acked = tonumber(redis.call('HGET', KEYS[2], 'acked') or '0')
local upto = math.min(tonumber(ARGV[1]), last)
if upto <= acked then return {0, acked, holder} end
local gone = redis.call('XRANGE', KEYS[1], '-', string.format('%d-0', upto))
local bytes = 0
for _, e in ipairs(gone) do
  local f = e[2]
  for i = 1, #f, 2 do
    if f[i] == 's' then bytes = bytes + tonumber(f[i + 1]) end
  end
end
if #gone > 0 then
  redis.call('XTRIM', KEYS[1], 'MINID', string.format('%d-0', upto + 1))
  redis.call('HINCRBY', KEYS[2], 'bytes', -bytes)
end
redis.call('HSET', KEYS[2], 'acked', string.format('%d', upto))
return {#gone, upto, holder}
)lua");

// KEYS: queue, numbers, presence. ARGV: relay, time to live in ms, backlog limit.
// Reply: {highest acknowledged, highest number, previous holder, backlog entries}.
const Script kClaim(R"lua(
local prev = redis.call('GET', KEYS[3]) or ''
redis.call('SET', KEYS[3], ARGV[1], 'PX', ARGV[2])
local acked = redis.call('HGET', KEYS[2], 'acked') or '0'
local last = redis.call('HGET', KEYS[2], 'seq') or '0'
local backlog = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', ARGV[3])
return {acked, last, prev, backlog}
)lua");

// KEYS: presence. ARGV: relay, time to live in ms. Reply: 1 when renewed.
const Script kRenew(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
)lua");

// KEYS: presence. ARGV: relay.
const Script kRelease(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua");

const Script* const kScripts[] = {&kEnqueue, &kPut, &kAck, &kClaim, &kRenew, &kRelease};

std::string tag(uint32_t clientID) { return fmt::format("{{c:{}}}", clientID); }
std::string queueKey(uint32_t id) { return tag(id) + ":q"; }
std::string numbersKey(uint32_t id) { return tag(id) + ":n"; }
std::string presenceKey(uint32_t id) { return tag(id) + ":p"; }

uint64_t toU64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// `args`, then what the scripts take of a copy: its bytes, then its fields f c o u k d.
std::vector<std::string> withCopy(std::vector<std::string> args, const bloc::Message& m) {
  args.push_back(std::to_string(bloc::Delivery::RecordBytes(m)));
  args.push_back(std::to_string(m.FromRlyUserId));
  args.push_back(std::to_string(m.ToRlyChanId));
  args.push_back(std::to_string(m.Options));
  args.push_back(m.SenderUuid);
  args.push_back(std::to_string(m.SenderCounter));
  args.push_back(m.Data ? *m.Data : std::string());
  return args;
}

utilz::Error unexpected(std::string_view what, const Reply& r) {
  if (r.IsError()) return utilz::Error::New(fmt::format("redis {}: {}", what, r.str));
  return utilz::Error::New(fmt::format("redis {}: unexpected reply", what));
}

// One stream entry as a copy; false when it is not one of ours.
bool decodeEntry(const Reply& e, QueuedCopy* out) {
  if (e.type != Reply::Type::kArray || e.elements.size() != 2) return false;
  const std::string& id = e.elements[0].str;
  out->seq = toU64(std::string_view(id).substr(0, id.find('-')));
  const Reply& fields = e.elements[1];
  auto m = std::make_shared<bloc::Message>();
  for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
    const std::string& k = fields.elements[i].str;
    const std::string& v = fields.elements[i + 1].str;
    if (k.size() != 1) continue;
    switch (k[0]) {
      case 'f': m->FromRlyUserId = static_cast<uint32_t>(toU64(v)); break;
      case 'c': m->ToRlyChanId = static_cast<uint32_t>(toU64(v)); break;
      case 'o': m->Options = static_cast<uint32_t>(toU64(v)); break;
      case 'u': m->SenderUuid = v; break;
      case 'k': m->SenderCounter = static_cast<uint32_t>(toU64(v)); break;
      case 'd': m->Data = std::make_shared<const std::string>(v); break;
      default: break;
    }
  }
  if (!m->Data) m->Data = std::make_shared<const std::string>();
  out->msg = std::move(m);
  return out->seq != 0;
}

utilz::Result<std::vector<QueuedCopy>> decodeEntries(const Reply& r) {
  if (r.type != Reply::Type::kArray) return unexpected("read queue", r);
  std::vector<QueuedCopy> out;
  out.reserve(r.elements.size());
  for (const Reply& e : r.elements) {
    QueuedCopy c;
    if (!decodeEntry(e, &c)) return unexpected("read queue", e);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

uint64_t CopyBytes(const bloc::Message& m) { return bloc::Delivery::RecordBytes(m); }

ClientQueues::ClientQueues(std::vector<std::shared_ptr<Pool>> shards)
    : shards_(std::move(shards)) {}

size_t ClientQueues::ShardOf(uint32_t clientID) const {
  return ShardOfSlot(KeySlot(tag(clientID)), shards_.size());
}

utilz::Result<std::vector<Reply>> ClientQueues::run(const std::vector<size_t>& shard,
                                                    const std::vector<Command>& commands) {
  std::vector<Reply> replies(commands.size());
  std::map<size_t, std::vector<size_t>> byShard;
  for (size_t i = 0; i < commands.size(); ++i) byShard[shard[i]].push_back(i);
  for (auto& [s, indexes] : byShard) {
    std::vector<Command> batch;
    batch.reserve(indexes.size());
    for (size_t i : indexes) batch.push_back(commands[i]);
    auto got = shards_[s]->Pipeline(batch);
    if (!got.ok()) return got.error();
    // A server that does not know a script yet (a first call, or a restart) ran none of
    // those commands: load the scripts and send just those again.
    std::vector<size_t> again;
    for (size_t j = 0; j < indexes.size(); ++j) {
      const Reply& r = got.value()[j];
      if (r.IsError() && r.str.starts_with("NOSCRIPT")) {
        again.push_back(j);
      } else {
        replies[indexes[j]] = std::move(got.value()[j]);
      }
    }
    if (again.empty()) continue;
    std::vector<Command> retry;
    for (const Script* sc : kScripts) retry.push_back({"SCRIPT", "LOAD", sc->body});
    for (size_t j : again) retry.push_back(batch[j]);
    auto second = shards_[s]->Pipeline(retry);
    if (!second.ok()) return second.error();
    for (size_t k = 0; k < again.size(); ++k) {
      replies[indexes[again[k]]] = std::move(second.value()[std::size(kScripts) + k]);
    }
  }
  return replies;
}

utilz::Result<std::vector<EnqueueResult>> ClientQueues::Enqueue(
    const std::vector<EnqueueRequest>& copies, const bloc::DeliveryLimits& limits) {
  std::vector<size_t> shard;
  std::vector<Command> commands;
  shard.reserve(copies.size());
  commands.reserve(copies.size());
  for (const EnqueueRequest& c : copies) {
    const bloc::Message& m = *c.msg;
    shard.push_back(ShardOf(c.clientID));
    commands.push_back(kEnqueue.Call(
        {queueKey(c.clientID), numbersKey(c.clientID), presenceKey(c.clientID)},
        withCopy({c.liveWhenHeld ? "1" : "0", std::to_string(limits.queueMessages),
                  std::to_string(limits.queueBytes)},
                 m)));
  }
  auto replies = run(shard, commands);
  if (!replies.ok()) return replies.error();
  std::vector<EnqueueResult> out;
  out.reserve(copies.size());
  for (const Reply& r : replies.value()) {
    if (r.type != Reply::Type::kArray || r.elements.size() != 3) return unexpected("enqueue", r);
    EnqueueResult e;
    e.seq = static_cast<uint64_t>(r.elements[0].AsInteger());
    switch (r.elements[1].AsInteger()) {
      case 0: e.what = EnqueueResult::What::kNumbered; break;
      case 1: e.what = EnqueueResult::What::kHeld; break;
      default: e.what = EnqueueResult::What::kRefused; break;
    }
    e.relay = r.elements[2].str;
    out.push_back(std::move(e));
  }
  return out;
}

utilz::Result<std::vector<bool>> ClientQueues::Put(const std::vector<NumberedCopy>& copies,
                                                   const std::string& relay) {
  std::vector<size_t> shard;
  std::vector<Command> commands;
  for (const NumberedCopy& c : copies) {
    const bloc::Message& m = *c.msg;
    shard.push_back(ShardOf(c.clientID));
    commands.push_back(kPut.Call(
        {queueKey(c.clientID), numbersKey(c.clientID), presenceKey(c.clientID)},
        withCopy({relay, std::to_string(c.seq)}, m)));
  }
  auto replies = run(shard, commands);
  if (!replies.ok()) return replies.error();
  std::vector<bool> out;
  for (const Reply& r : replies.value()) {
    if (r.IsError()) return unexpected("put", r);
    out.push_back(r.AsInteger() == 1);
  }
  return out;
}

utilz::Result<std::vector<QueuedCopy>> ClientQueues::Read(uint32_t clientID, uint64_t afterSeq,
                                                          size_t limit) {
  auto r = shards_[ShardOf(clientID)]->Call({"XRANGE", queueKey(clientID),
                                             fmt::format("{}-0", afterSeq + 1), "+", "COUNT",
                                             std::to_string(std::max<size_t>(limit, 1))});
  if (!r.ok()) return r.error();
  return decodeEntries(r.value());
}

utilz::Result<AckResult> ClientQueues::Ack(uint32_t clientID, uint64_t lastSeq) {
  auto r = run({ShardOf(clientID)},
               {kAck.Call({queueKey(clientID), numbersKey(clientID), presenceKey(clientID)},
                          {std::to_string(lastSeq)})});
  if (!r.ok()) return r.error();
  const Reply& reply = r.value().front();
  if (reply.type != Reply::Type::kArray || reply.elements.size() != 3) {
    return unexpected("acknowledge", reply);
  }
  return AckResult{static_cast<uint32_t>(reply.elements[0].AsInteger()),
                   static_cast<uint64_t>(reply.elements[1].AsInteger()), reply.elements[2].str};
}

utilz::Result<Claim> ClientQueues::ClaimStream(uint32_t clientID, const std::string& relay,
                                               std::chrono::milliseconds ttl, size_t limit) {
  auto r = run({ShardOf(clientID)},
               {kClaim.Call({queueKey(clientID), numbersKey(clientID), presenceKey(clientID)},
                            {relay, std::to_string(ttl.count()),
                             std::to_string(std::max<size_t>(limit, 1))})});
  if (!r.ok()) return r.error();
  const Reply& reply = r.value().front();
  if (reply.type != Reply::Type::kArray || reply.elements.size() != 4) {
    return unexpected("claim", reply);
  }
  Claim c;
  c.lastAcked = static_cast<uint64_t>(reply.elements[0].AsInteger());
  c.lastSeq = static_cast<uint64_t>(reply.elements[1].AsInteger());
  if (reply.elements[2].str != relay) c.previous = reply.elements[2].str;
  auto backlog = decodeEntries(reply.elements[3]);
  if (!backlog.ok()) return backlog.error();
  c.backlog = std::move(backlog.value());
  return c;
}

utilz::Result<std::vector<uint32_t>> ClientQueues::Renew(const std::vector<uint32_t>& clients,
                                                         const std::string& relay,
                                                         std::chrono::milliseconds ttl) {
  std::vector<size_t> shard;
  std::vector<Command> commands;
  for (uint32_t id : clients) {
    shard.push_back(ShardOf(id));
    commands.push_back(kRenew.Call({presenceKey(id)}, {relay, std::to_string(ttl.count())}));
  }
  auto r = run(shard, commands);
  if (!r.ok()) return r.error();
  std::vector<uint32_t> lost;
  for (size_t i = 0; i < clients.size(); ++i) {
    const Reply& reply = r.value()[i];
    if (reply.IsError()) return unexpected("renew presence", reply);
    if (reply.AsInteger() != 1) lost.push_back(clients[i]);
  }
  return lost;
}

utilz::Error ClientQueues::Release(uint32_t clientID, const std::string& relay) {
  auto r = run({ShardOf(clientID)}, {kRelease.Call({presenceKey(clientID)}, {relay})});
  if (!r.ok()) return r.error();
  if (r.value().front().IsError()) return unexpected("release presence", r.value().front());
  return {};
}

utilz::Result<std::string> ClientQueues::Holder(uint32_t clientID) {
  auto r = shards_[ShardOf(clientID)]->Call({"GET", presenceKey(clientID)});
  if (!r.ok()) return r.error();
  if (r.value().IsError()) return unexpected("read presence", r.value());
  return r.value().str;
}

utilz::Result<std::vector<uint64_t>> ClientQueues::LastSeqs(const std::vector<uint32_t>& clients) {
  std::vector<size_t> shard;
  std::vector<Command> commands;
  for (uint32_t id : clients) {
    shard.push_back(ShardOf(id));
    commands.push_back({"HGET", numbersKey(id), "seq"});
  }
  auto r = run(shard, commands);
  if (!r.ok()) return r.error();
  std::vector<uint64_t> out;
  for (const Reply& reply : r.value()) {
    if (reply.IsError()) return unexpected("read numbers", reply);
    out.push_back(static_cast<uint64_t>(reply.AsInteger()));
  }
  return out;
}

utilz::Result<QueueFigures> ClientQueues::Figures(uint32_t clientID) {
  auto r = shards_[ShardOf(clientID)]->Pipeline(
      {{"XLEN", queueKey(clientID)}, {"HMGET", numbersKey(clientID), "seq", "acked", "bytes"}});
  if (!r.ok()) return r.error();
  const Reply& len = r.value()[0];
  const Reply& nums = r.value()[1];
  if (len.IsError() || nums.type != Reply::Type::kArray || nums.elements.size() != 3) {
    return unexpected("queue figures", len.IsError() ? len : nums);
  }
  QueueFigures f;
  f.messages = static_cast<uint64_t>(len.AsInteger());
  f.lastSeq = static_cast<uint64_t>(nums.elements[0].AsInteger());
  f.lastAcked = static_cast<uint64_t>(nums.elements[1].AsInteger());
  f.bytes = static_cast<uint64_t>(nums.elements[2].AsInteger());
  return f;
}

}  // namespace cluster
