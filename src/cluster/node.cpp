#include "cluster/node.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <map>
#include <sstream>

#include "bloc/actions.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/somebody.h"
#include "bloc/stream.h"
#include "orvane.pb.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"

namespace cluster {

namespace {

constexpr std::string_view kTag = "Cluster";

std::string relayChannel(const std::string& relay) { return "orv:relay:" + relay; }

uint64_t toU64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::vector<std::string_view> fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// "L" recipients "\n" message: a live copy for clients the receiving relay holds.
std::string encodeLive(const bloc::Message& m, const std::vector<uint32_t>& recipients) {
  messaging::Message wire;
  wire.set_from_rly_user_id(m.FromRlyUserId);
  wire.set_to_rly_chan_id(m.ToRlyChanId);
  wire.set_options(m.Options);
  wire.set_sender_uuid(m.SenderUuid);
  wire.set_sender_counter(m.SenderCounter);
  if (m.Data) wire.set_data(*m.Data);
  std::string out = "L";
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(recipients[i]);
  }
  out += '\n';
  out += wire.SerializeAsString();
  return out;
}

bool decodeLive(std::string_view payload, bloc::MessagePtr* msg, std::vector<uint32_t>* to) {
  size_t nl = payload.find('\n');
  if (payload.size() < 2 || payload[0] != 'L' || nl == std::string_view::npos) return false;
  for (std::string_view id : fields(payload.substr(1, nl - 1), ',')) {
    if (uint32_t v = static_cast<uint32_t>(toU64(id))) to->push_back(v);
  }
  messaging::Message wire;
  std::string_view body = payload.substr(nl + 1);
  if (!wire.ParseFromArray(body.data(), static_cast<int>(body.size()))) return false;
  auto m = std::make_shared<bloc::Message>();
  m->FromRlyUserId = wire.from_rly_user_id();
  m->ToRlyChanId = wire.to_rly_chan_id();
  m->Options = wire.options();
  m->SenderUuid = wire.sender_uuid();
  m->SenderCounter = wire.sender_counter();
  m->Data = std::make_shared<const std::string>(std::move(*wire.mutable_data()));
  *msg = std::move(m);
  return true;
}

std::string newRelayID() {
  char host[64] = {};
  ::gethostname(host, sizeof host - 1);
  unsigned char r[6];
  RAND_bytes(r, sizeof r);
  std::string id = fmt::format("{}-{}-", host, ::getpid());
  for (unsigned char c : r) id += fmt::format("{:02x}", c);
  return id;
}

// The journal's store in a cluster.
class SharedStore : public bloc::Store {
 public:
  explicit SharedStore(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  utilz::Result<bloc::StoreContents> Load() override { return node_->Registry().Load(); }

  utilz::Error Commit(const bloc::StoreBatch& b) override {
    if (utilz::Error err = node_->Registry().Write(b, node_->RelayID())) return err;

    // Copies for clients this relay does not hold: the shared store numbers them, or
    // names the relay that holds the client.
    std::vector<EnqueueRequest> remote;
    std::vector<uint32_t> channels;
    for (const auto& r : b.remote) {
      if (r.channelID != 0) channels.push_back(r.channelID);
    }
    std::vector<std::vector<uint32_t>> members;
    if (!channels.empty()) {
      auto got = node_->Registry().Members(channels);
      if (!got.ok()) return got.error();
      members = std::move(got.value());
    }
    size_t next = 0;
    for (const auto& r : b.remote) {
      std::set<uint32_t> to(r.recipients.begin(), r.recipients.end());
      if (r.channelID != 0) {
        const std::set<uint32_t> skip(r.exclude.begin(), r.exclude.end());
        for (uint32_t id : members[next++]) {
          if (!skip.count(id)) to.insert(id);
        }
      }
      for (uint32_t id : to) remote.push_back({id, r.msg, !bloc::Config.AckedDelivery});
    }
    if (!remote.empty()) {
      auto got = node_->Queues().Enqueue(remote, bloc::ConfiguredDeliveryLimits());
      if (!got.ok()) return got.error();
      // Copies whose holder did not get them (it died, or lost its connection, and its
      // claim has not expired yet) are numbered here and wait for the next claim.
      std::vector<EnqueueRequest> missed = settleRemote(remote, got.value());
      if (!missed.empty()) {
        auto again = node_->Queues().Enqueue(missed, bloc::ConfiguredDeliveryLimits());
        if (!again.ok()) return again.error();
        settleRemote(missed, again.value());
        // A holder that only lost its connection learns of the copy once it is back
        // (or at once, if it is back already), and starts its client's stream again.
        for (size_t i = 0; i < missed.size(); ++i) {
          const EnqueueResult& r = again.value()[i];
          if (r.what == EnqueueResult::What::kNumbered && !r.relay.empty()) {
            node_->Tell(r.relay, fmt::format("W {}", missed[i].clientID));
          }
        }
      }
    }

    // Copies this relay numbered, added only while it still holds their clients.
    std::vector<NumberedCopy> mine;
    for (const auto& m : b.messages) {
      for (const auto& [client, seq] : m.recipients) mine.push_back({client, seq, m.msg});
    }
    if (mine.empty()) return {};
    auto put = node_->Queues().Put(mine, node_->RelayID());
    utilz::Error err;
    std::set<uint32_t> refused;
    std::vector<EnqueueRequest> redirect;
    if (!put.ok()) {
      err = put.error();
      for (const NumberedCopy& c : mine) refused.insert(c.clientID);
    } else {
      for (size_t i = 0; i < mine.size(); ++i) {
        if (put.value()[i]) continue;
        // Another relay holds the client now and this one's stream is gone (the copy
        // went back to the queue here as that stream ended): it goes to that relay.
        bloc::SomebodyPtr s = bloc::GetSomebody(mine[i].clientID);
        if (s && !s->delivery->Online()) {
          redirect.push_back({mine[i].clientID, mine[i].msg, true});
        } else {
          refused.insert(mine[i].clientID);
        }
      }
      if (!refused.empty()) {
        err = utilz::Error::New(fmt::format("{} clients are no longer held by this relay",
                                            refused.size()));
      }
    }
    if (!err && !redirect.empty()) {
      auto got = node_->Queues().Enqueue(redirect, bloc::ConfiguredDeliveryLimits());
      if (got.ok()) {
        std::vector<EnqueueRequest> missed = settleRemote(redirect, got.value());
        if (!missed.empty()) {
          auto again = node_->Queues().Enqueue(missed, bloc::ConfiguredDeliveryLimits());
          if (again.ok()) {
            settleRemote(missed, again.value());
          } else {
            err = again.error();
          }
        }
      } else {
        err = got.error();
      }
    }
    if (!err) return {};
    // The batch fails as a whole, so its copies leave this relay's queues unseen, while
    // some of them may be in the shared queues. A stream that goes on could then show a
    // later number and have it acknowledged over one it never saw: every client with
    // copies in the batch starts again from what the shared store holds.
    for (const NumberedCopy& c : mine) refused.insert(c.clientID);
    for (uint32_t id : refused) {
      bloc::SomebodyPtr s = bloc::GetSomebody(id);
      if (s && s->delivery->Online()) {
        s->delivery->Release(bloc::StreamClose::kUnavailable);
        utilz::metrics::Get().clusterStreamsEnded.Add();
      }
    }
    return err;
  }

 private:
  // Acts on what the shared store did with each copy; returns the copies to number
  // after all because their holder did not get them.
  std::vector<EnqueueRequest> settleRemote(const std::vector<EnqueueRequest>& asked,
                                           const std::vector<EnqueueResult>& got) {
    std::map<const bloc::Message*, std::vector<std::pair<std::string, uint32_t>>> live;
    std::map<const bloc::Message*, bloc::MessagePtr> msgs;
    std::map<const bloc::Message*, std::vector<uint32_t>> here;
    std::map<std::string, std::set<uint32_t>> wake;
    for (size_t i = 0; i < asked.size(); ++i) {
      const EnqueueResult& r = got[i];
      const bloc::Message* key = asked[i].msg.get();
      msgs[key] = asked[i].msg;
      switch (r.what) {
        case EnqueueResult::What::kNumbered:
          utilz::metrics::Get().clusterNumbered.Add();
          if (asked[i].liveWhenHeld || r.relay.empty()) {
            bloc::RemoteCopyQueued(asked[i].clientID, asked[i].msg);
          } else {
            wake[r.relay].insert(asked[i].clientID);  // it takes the copy from the queue
          }
          break;
        case EnqueueResult::What::kRefused:
          bloc::RemoteCopyRefused(asked[i].clientID);
          break;
        case EnqueueResult::What::kHeld:
          if (r.relay == node_->RelayID()) {
            here[key].push_back(asked[i].clientID);
          } else {
            live[key].emplace_back(r.relay, asked[i].clientID);
          }
          break;
      }
    }
    std::vector<EnqueueRequest> missed;
    for (auto& [key, to] : live) {
      utilz::metrics::Get().clusterForwarded.Add(to.size());
      for (uint32_t id : node_->SendLive(msgs[key], to)) missed.push_back({id, msgs[key], false});
    }
    utilz::metrics::Get().clusterForwardMissed.Add(missed.size());
    if (!wake.empty()) node_->Wake(wake);
    // A stream opened here since the copy was routed: route it again, off the writer.
    for (auto& [key, ids] : here) {
      bloc::MessagePtr m = msgs[key];
      utilz::Go([m, ids = std::move(ids)] { bloc::RouteToClients(m, ids); });
    }
    return missed;
  }

  std::shared_ptr<Node> node_;
};

}  // namespace

utilz::Result<std::shared_ptr<Node>> Node::Connect(NodeOptions options) {
  if (options.servers.empty()) return utilz::Error::New("no cluster address given");
  std::vector<std::shared_ptr<Pool>> pools;
  for (const Address& a : options.servers) {
    auto pool = std::make_shared<Pool>(a, options.poolSize);
    auto pong = pool->Call({"PING"});
    if (!pong.ok()) return pong.error();
    if (pong.value().IsError()) {
      return utilz::Error::New(fmt::format("redis {}: {}", a.Text(), pong.value().str));
    }
    pools.push_back(std::move(pool));
  }
  return std::shared_ptr<Node>(new Node(std::move(options), std::move(pools), newRelayID()));
}

Node::Node(NodeOptions options, std::vector<std::shared_ptr<Pool>> pools, std::string relayID)
    : options_(std::move(options)),
      pools_(std::move(pools)),
      relayID_(std::move(relayID)),
      queues_(pools_),
      registry_(pools_.front()) {}

Node::~Node() { Stop(); }

std::unique_ptr<bloc::Store> Node::MakeStore() {
  return std::make_unique<SharedStore>(shared_from_this());
}

void Node::Start() {
  subscriber_ = std::thread([this] { subscriberLoop(); });
  std::weak_ptr<Node> weak = shared_from_this();
  renewTimer_ = utilz::Every(options_.presenceTTL / 3, [weak] {
    if (auto self = weak.lock()) self->renew();
  });
}

void Node::Stop() {
  std::set<uint32_t> held;
  {
    utilz::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    held.swap(held_);
    if (subscriberFd_ >= 0) ::shutdown(subscriberFd_, SHUT_RDWR);
  }
  stopping_ = true;
  if (renewTimer_) renewTimer_->Stop();
  if (subscriber_.joinable()) subscriber_.join();
  // Other relays need not wait for the claims to expire.
  for (uint32_t id : held) queues_.Release(id, relayID_);
}

utilz::Error Node::ResolveRegistration(const std::string& suid,
                                       const std::vector<std::string>& channelUUIDs) {
  std::vector<std::string> uuids;
  for (const std::string& u : channelUUIDs) {
    if (!u.empty()) uuids.push_back(u);
  }
  auto r = registry_.Resolve(suid, uuids);
  if (!r.ok()) return r.error();
  const Resolution& res = r.value();
  if (!suid.empty() && !bloc::GetSomebody(res.client.id)) {
    std::optional<bloc::StoredClient> stored;
    if (res.client.existed) {
      auto got = registry_.LoadClient(res.client.id);
      if (!got.ok()) return got.error();
      stored = std::move(got.value());
    }
    if (!stored) stored = bloc::StoredClient{.id = res.client.id, .suid = suid};
    bloc::InstallStoredClient(*stored);
  }
  for (size_t i = 0; i < uuids.size(); ++i) {
    const Resolution::Entry& e = res.channels[i];
    if (bloc::GetChannel(e.id)) continue;
    std::optional<bloc::StoredChannel> stored;
    if (e.existed) {
      auto got = registry_.LoadChannel(e.id);
      if (!got.ok()) return got.error();
      stored = std::move(got.value());
    }
    if (!stored) stored = bloc::StoredChannel{.id = e.id, .uuid = uuids[i]};
    bloc::InstallStoredChannel(*stored);
  }
  return {};
}

void Node::Refresh(uint32_t clientID, uint32_t channelID) {
  if (clientID != 0) {
    auto got = registry_.LoadClient(clientID);
    if (got.ok() && got.value()) bloc::InstallStoredClient(*got.value());
  }
  if (channelID != 0) {
    auto got = registry_.LoadChannel(channelID);
    if (got.ok() && got.value()) bloc::InstallStoredChannel(*got.value());
  }
}

void Node::waitForJournal() {
  bloc::Journal* j = bloc::CurrentJournal();
  if (!j) return;
  std::promise<void> done;
  const uint64_t last = j->LastTicket();
  j->WhenDurable({last, last}, [&done](utilz::Error) { done.set_value(); });
  done.get_future().wait();
}

void Node::OpenStream(uint32_t clientID, std::shared_ptr<bloc::MsgStream> stream) {
  auto self = shared_from_this();
  utilz::Go([self, clientID, stream = std::move(stream)]() mutable {
    self->claim(clientID, std::move(stream));
  });
}

void Node::claim(uint32_t clientID, std::shared_ptr<bloc::MsgStream> stream) {
  utilz::MutexLock one(claimMu_[clientID % kClaimStripes]);
  bloc::SomebodyPtr s = bloc::GetSomebody(clientID);
  if (!s) {
    stream->Close(bloc::StreamClose::kUnavailable);
    return;
  }
  if (s->delivery->Online()) {
    // Held here already: this relay's own state is the current one.
    s->delivery->Attach(std::move(stream));
    return;
  }
  // A stream of the client that ended here may have queued copies still on their way
  // to the shared store; the backlog must hold them.
  waitForJournal();
  const size_t limit = bloc::ConfiguredDeliveryLimits().queueMessages;
  auto got = queues_.ClaimStream(clientID, relayID_, options_.presenceTTL, limit);
  if (!got.ok()) {
    utilz::Loge(kTag, fmt::format("Stream of client {} refused: {}", clientID,
                                  got.error().message()));
    stream->Close(bloc::StreamClose::kUnavailable);
    return;
  }
  Claim& c = got.value();
  if (!c.previous.empty()) Tell(c.previous, fmt::format("D {}", clientID));
  std::vector<bloc::Envelope> backlog;
  backlog.reserve(c.backlog.size());
  for (QueuedCopy& q : c.backlog) backlog.push_back({std::move(q.msg), q.seq, 0});
  s->delivery->RestoreQueue(std::move(backlog), c.lastSeq + 1, c.lastAcked);
  {
    utilz::MutexLock lock(mu_);
    held_.insert(clientID);
  }
  utilz::metrics::Get().clusterClaims.Add();
  s->delivery->Attach(std::move(stream));
}

void Node::Wake(const std::map<std::string, std::set<uint32_t>>& clientsByRelay) {
  std::vector<Command> cmds;
  for (const auto& [relay, ids] : clientsByRelay) {
    if (relay == relayID_) {
      auto self = shared_from_this();
      utilz::Go([self, ids = std::vector<uint32_t>(ids.begin(), ids.end())] { self->pull(ids); });
      continue;
    }
    cmds.push_back({"PUBLISH", relayChannel(relay), fmt::format("W {}", fmt::join(ids, ","))});
  }
  if (cmds.empty()) return;
  // A relay that misses its wake (its subscription is down) reads its clients' queues
  // again once it is back (checkNumbers).
  auto r = pools_.front()->Pipeline(cmds);
  if (!r.ok()) utilz::Loge(kTag, fmt::format("Relays not woken: {}", r.error().message()));
}

void Node::pull(const std::vector<uint32_t>& clients) {
  const size_t limit = bloc::ConfiguredDeliveryLimits().queueMessages;
  for (uint32_t id : clients) {
    // After a claim in progress: it reads the backlog, this reads what came after it.
    utilz::MutexLock one(claimMu_[id % kClaimStripes]);
    bloc::SomebodyPtr s = bloc::GetSomebody(id);
    if (!s || !s->delivery->Online()) continue;  // the next claim reads the queue
    auto got = queues_.Read(id, s->delivery->NextSeq() - 1, limit);
    if (!got.ok()) {
      // The copies wait in the shared store; a stream that goes on would lag behind
      // them, so the client starts again from there.
      utilz::Loge(kTag, fmt::format("Queue of client {} not read: {}", id, got.error().message()));
      s->delivery->Release(bloc::StreamClose::kUnavailable);
      utilz::metrics::Get().clusterStreamsEnded.Add();
      continue;
    }
    std::vector<bloc::Envelope> copies;
    copies.reserve(got.value().size());
    for (QueuedCopy& q : got.value()) copies.push_back({std::move(q.msg), q.seq, 0});
    s->delivery->Arrive(copies);
  }
}

void Node::StreamEnded(uint32_t clientID) {
  auto self = shared_from_this();
  utilz::Go([self, clientID] { self->release(clientID); });
}

void Node::release(uint32_t clientID) {
  utilz::MutexLock one(claimMu_[clientID % kClaimStripes]);
  // What the ended stream queued goes to the shared store while this relay holds the
  // client; then the claim ends.
  waitForJournal();
  bloc::SomebodyPtr s = bloc::GetSomebody(clientID);
  if (s && s->delivery->Online()) return;  // a newer stream here holds it
  {
    utilz::MutexLock lock(mu_);
    if (held_.erase(clientID) == 0) return;
  }
  if (utilz::Error err = queues_.Release(clientID, relayID_)) {
    utilz::Loge(kTag, fmt::format("Claim on client {} not ended (it expires): {}", clientID,
                                  err.message()));
  }
}

utilz::Result<uint32_t> Node::Ack(uint32_t clientID, uint64_t lastSeq) {
  auto r = queues_.Ack(clientID, lastSeq);
  if (!r.ok()) return r.error();
  const AckResult& a = r.value();
  if (a.holder == relayID_) {
    if (bloc::SomebodyPtr s = bloc::GetSomebody(clientID)) {
      bool emptied = false;
      s->delivery->AckMessagesUpTo(a.lastAcked, &emptied);
    }
  } else if (!a.holder.empty() && a.lastAcked > 0) {
    Tell(a.holder, fmt::format("A {} {}", clientID, a.lastAcked));
  }
  return a.cleared;
}

void Node::Tell(const std::string& relay, const std::string& payload) {
  auto r = pools_.front()->Call({"PUBLISH", relayChannel(relay), payload});
  if (!r.ok()) utilz::Loge(kTag, fmt::format("Relay {} not told: {}", relay, r.error().message()));
}

std::vector<uint32_t> Node::SendLive(
    const bloc::MessagePtr& msg,
    const std::vector<std::pair<std::string, uint32_t>>& relayAndClient) {
  std::map<std::string, std::vector<uint32_t>> byRelay;
  for (const auto& [relay, id] : relayAndClient) byRelay[relay].push_back(id);
  std::vector<Command> cmds;
  for (const auto& [relay, ids] : byRelay) {
    cmds.push_back({"PUBLISH", relayChannel(relay), encodeLive(*msg, ids)});
  }
  auto r = pools_.front()->Pipeline(cmds);
  std::vector<uint32_t> missed;
  size_t i = 0;
  for (const auto& [relay, ids] : byRelay) {
    // PUBLISH answers how many subscribers got it: none means the relay is gone.
    if (!r.ok() || r.value()[i].AsInteger() == 0) missed.insert(missed.end(), ids.begin(), ids.end());
    ++i;
  }
  return missed;
}

void Node::renew() {
  std::vector<uint32_t> held;
  {
    utilz::MutexLock lock(mu_);
    held.assign(held_.begin(), held_.end());
  }
  if (held.empty()) return;
  auto lost = queues_.Renew(held, relayID_, options_.presenceTTL);
  if (!lost.ok()) {
    // The streams stay open; the claims are renewed once Redis answers again, or end
    // (below) if they expired meanwhile.
    utilz::Loge(kTag, fmt::format("Claims not renewed: {}", lost.error().message()));
    return;
  }
  for (uint32_t id : lost.value()) {
    {
      utilz::MutexLock lock(mu_);
      held_.erase(id);
    }
    // Another relay holds the client now, or the claim expired: this stream no longer
    // speaks for it.
    if (bloc::SomebodyPtr s = bloc::GetSomebody(id)) {
      s->delivery->Release(bloc::StreamClose::kSuperseded);
    }
  }
}

void Node::subscriberLoop() {
  const Address& a = options_.servers.front();
  bool first = true;
  while (!stopping_) {
    timeval tv{2, 0};
    redisContext* ctx = redisConnectWithTimeout(a.host.c_str(), a.port, tv);
    if (!ctx || ctx->err) {
      if (ctx) redisFree(ctx);
      for (int i = 0; i < 10 && !stopping_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    {
      utilz::MutexLock lock(mu_);
      if (stopped_) {
        redisFree(ctx);
        return;
      }
      subscriberFd_ = ctx->fd;
    }
    const std::string mine = relayChannel(relayID_);
    const char* argv[] = {"SUBSCRIBE", mine.c_str(), kRegistryNotices};
    void* raw = redisCommandArgv(ctx, 3, argv, nullptr);
    if (raw) freeReplyObject(raw);
    if (raw && !first) {
      utilz::Logp(kTag, "Connection to the cluster is back; reloading the registry");
      utilz::Go([self = weak_from_this().lock()] {
        if (!self) return;
        self->reloadRegistry();
        std::vector<uint32_t> held;
        {
          utilz::MutexLock lock(self->mu_);
          held.assign(self->held_.begin(), self->held_.end());
        }
        self->checkNumbers(held);
      });
    }
    first = false;
    while (raw && !stopping_) {
      void* got = nullptr;
      if (redisGetReply(ctx, &got) != REDIS_OK || got == nullptr) break;
      auto* r = static_cast<redisReply*>(got);
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
          std::string_view(r->element[0]->str, r->element[0]->len) == "message") {
        std::string channel(r->element[1]->str, r->element[1]->len);
        std::string payload(r->element[2]->str, r->element[2]->len);
        if (channel == mine) {
          onRelayMessage(payload);
        } else {
          onRegistryNotice(payload);
        }
      }
      freeReplyObject(got);
    }
    {
      utilz::MutexLock lock(mu_);
      subscriberFd_ = -1;
    }
    redisFree(ctx);
    if (!stopping_) utilz::Loge(kTag, "Subscription to the cluster lost; reconnecting");
  }
}

void Node::onRelayMessage(const std::string& payload) {
  auto self = weak_from_this().lock();
  if (payload.empty() || !self) return;
  switch (payload[0]) {
    case 'L': {
      bloc::MessagePtr msg;
      std::vector<uint32_t> to;
      if (!decodeLive(payload, &msg, &to)) {
        utilz::Loge(kTag, "Malformed live copy from another relay, dropped");
        return;
      }
      utilz::Go([msg, to = std::move(to)] { bloc::RouteToClients(msg, to); });
      return;
    }
    case 'D': {  // another relay claimed the client
      const uint32_t id = static_cast<uint32_t>(toU64(std::string_view(payload).substr(2)));
      utilz::Go([self, id] {
        {
          utilz::MutexLock lock(self->mu_);
          self->held_.erase(id);
        }
        if (bloc::SomebodyPtr s = bloc::GetSomebody(id)) {
          s->delivery->Release(bloc::StreamClose::kSuperseded);
        }
      });
      return;
    }
    case 'W': {  // another relay numbered copies for clients held here
      std::vector<uint32_t> ids;
      for (std::string_view f : fields(std::string_view(payload).substr(1), ',')) {
        while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
        if (uint32_t id = static_cast<uint32_t>(toU64(f))) ids.push_back(id);
      }
      utilz::Go([self, ids = std::move(ids)] { self->checkNumbers(ids); });
      return;
    }
    case 'A': {  // the client acknowledged through another relay
      auto f = fields(payload, ' ');
      if (f.size() != 3) return;
      const uint32_t id = static_cast<uint32_t>(toU64(f[1]));
      const uint64_t upTo = toU64(f[2]);
      if (bloc::SomebodyPtr s = bloc::GetSomebody(id)) {
        bool emptied = false;
        s->delivery->AckMessagesUpTo(upTo, &emptied);
      }
      return;
    }
    default:
      return;
  }
}

void Node::onRegistryNotice(const std::string& payload) {
  auto f = fields(payload, ' ');
  if (f.size() != 3 || f[2] == relayID_) return;
  const uint32_t id = static_cast<uint32_t>(toU64(f[1]));
  const char kind = f[0].empty() ? ' ' : f[0][0];
  auto self = weak_from_this().lock();
  if (!self) return;
  utilz::Go([self, kind, id] {
    if (kind == 'c') {
      auto got = self->registry_.LoadClient(id);
      if (got.ok() && got.value()) bloc::InstallStoredClient(*got.value());
    } else if (kind == 'h') {
      auto got = self->registry_.LoadChannel(id);
      if (got.ok() && got.value()) bloc::InstallStoredChannel(*got.value());
    }
  });
}

void Node::checkNumbers(const std::vector<uint32_t>& clients) {
  if (clients.empty()) return;
  if (bloc::Config.AckedDelivery) {
    pull(clients);  // every number is the shared store's: take what came meanwhile
    return;
  }
  auto seqs = queues_.LastSeqs(clients);
  if (!seqs.ok()) {
    utilz::Loge(kTag, fmt::format("Numbers not checked: {}", seqs.error().message()));
    return;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    bloc::SomebodyPtr s = bloc::GetSomebody(clients[i]);
    if (!s || !s->delivery->Online()) continue;
    if (seqs.value()[i] >= s->delivery->NextSeq()) {
      s->delivery->Release(bloc::StreamClose::kUnavailable);
      utilz::metrics::Get().clusterStreamsEnded.Add();
    }
  }
}

void Node::reloadRegistry() {
  auto got = registry_.Load();
  if (!got.ok()) {
    utilz::Loge(kTag, fmt::format("Registry not reloaded: {}", got.error().message()));
    return;
  }
  for (const bloc::StoredChannel& c : got.value().channels) bloc::InstallStoredChannel(c);
  for (const bloc::StoredClient& c : got.value().clients) bloc::InstallStoredClient(c);
}

}  // namespace cluster
