/*
 * Simulates a fleet of relay clients that register, hold delivery streams, send channel messages,
 * acknowledge them and keep a book of what arrived. The constructor splits the clients into
 * contiguous channels and deals senders out over them, then builds shared gRPC connections unless
 * each client connects on its own. Registration runs through RegisterAll or ConnectAll, and each
 * client opens a Stream that reports its header, messages and end back through StreamHeader,
 * Receive and StreamDone. Every payload starts with a 16-byte stamp of send time, sender index and
 * counter; Receive files it per sender slot and counter, and Count matches that book against each
 * sender's recorded outcomes.
 */
#include "bench/load_fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <cstring>
#include <random>
#include <utility>

namespace load {

namespace {

// Limit for both receive and send sizes on every connection: 16 << 20 bytes is 16 MiB.
constexpr int kMaxMessageBytes = 16 << 20;
constexpr uint8_t kLiveSeen = 0x80;  // receipt state: a copy without a number arrived
constexpr uint8_t kCount = 0x7f;     // receipt state: copies (at most 127 counted)

// Allocated per send and deleted in its completion callback, so context, message and response
// outlive the async call; stampNs is what the payload carries and decides the latency window,
// issuedNs is the call's start for the send latency.
struct SendCall {
  grpc::ClientContext ctx;
  messaging::Message msg;
  messaging::SendResponse resp;
  int64_t stampNs = 0, issuedNs = 0;
};

struct AckCall {
  grpc::ClientContext ctx;
  messaging::AckRequest req;
  messaging::AckResponse resp;
};

struct RegisterCall {
  grpc::ClientContext ctx;
  messaging::RegisterRequest req;
  messaging::RegisterResponse resp;
};

}  // namespace

// Order matters: targets_ must exist before connect runs, channels before senders, and senders
// before each client's receipt book is sized.
Fleet::Fleet(const FleetConfig& cfg) : cfg_(cfg), clients_(static_cast<size_t>(cfg.clients)) {
  if (!cfg_.latencyLog.empty()) {
    latencyLog_ = std::fopen(cfg_.latencyLog.c_str(), "w");
    if (latencyLog_ == nullptr) throw std::runtime_error("cannot write " + cfg_.latencyLog);
  }
  // Splits the target on commas; looping while at <= size means a trailing comma or an empty
  // target still yields an entry. For "a:1,b:2": at=0 gives "a:1", at=4 gives "b:2", then at=8
  // ends the loop.
  for (size_t at = 0; at <= cfg_.target.size();) {
    size_t comma = cfg_.target.find(',', at);
    if (comma == std::string::npos) comma = cfg_.target.size();
    targets_.push_back(cfg_.target.substr(at, comma - at));
    at = comma + 1;
  }
  // From here on cfg_.target holds only the first address, which targetOf's loopback form and
  // error messages use.
  cfg_.target = targets_.front();
  std::random_device rd;
  // A random 32-bit tag, as eight hex digits, keeps the user and channel UUIDs of separate runs
  // apart.
  runTag_ = fmt::format("{:08x}", rd());
  // k is at least 1 so the division cannot be by zero; nch rounds up, e.g. 10 clients with k=4
  // give 3 channels of 4, 4 and 2 members.
  const int k = std::max(1, cfg_.channelSize);
  const int nch = (cfg_.clients + k - 1) / k;
  channels_.resize(static_cast<size_t>(nch));
  for (int c = 0; c < nch; ++c) {
    Channel& ch = channels_[c];
    ch.uuid = fmt::format("load-{}-chan-{}", runTag_, c);
    ch.first = c * k;
    ch.size = std::min(k, cfg_.clients - ch.first);
    for (int m = 0; m < ch.size; ++m) {
      Client& cl = clients_[static_cast<size_t>(ch.first + m)];
      cl.channel = c;
      // Delivery stream connection by client index, so neighbouring members of a channel land on
      // different connections.
      cl.conn = (ch.first + m) % std::max(1, cfg_.conns);
    }
  }
  // Sender s goes to channel s % nch, takes the next free slot there and is the member at first +
  // slot. With 3 channels and 5 senders, channel 0 gets senders 0 and 3 in slots 0 and 1.
  senders_ = std::vector<Sender>(static_cast<size_t>(cfg_.senders));
  for (int s = 0; s < cfg_.senders; ++s) {
    Channel& ch = channels_[static_cast<size_t>(s % nch)];
    Sender& sd = senders_[static_cast<size_t>(s)];
    sd.slot = static_cast<uint32_t>(ch.senders.size());
    sd.client = ch.first + static_cast<int>(sd.slot);
    // A slot at or past the channel's size would name a member of the next channel, so
    // construction fails instead.
    if (static_cast<int>(sd.slot) >= ch.size) {
      throw std::runtime_error(fmt::format("more senders than members in channel {}", s % nch));
    }
    sd.uuid = fmt::format("load-{}-client-{}", runTag_, sd.client);
    ch.senders.push_back(s);
  }
  // One receipt vector per sender slot of the client's channel; Receive grows each by counter on
  // demand.
  for (Client& cl : clients_) cl.got.resize(channels_[static_cast<size_t>(cl.channel)].senders.size());

  // The filler must be set on this path too, since sendOne copies it into every payload.
  if (cfg_.perClientConn) {  // connections are made by ConnectAll
    filler_.assign(std::max(cfg_.payload, kStampBytes), 'x');
    return;
  }
  // Stream connections use tags 0.. and send connections 100000.., so no two share channel
  // arguments, and tag modulo the target count spreads them over the relays.
  for (int i = 0; i < std::max(1, cfg_.conns); ++i) {
    streamStubs_.push_back(messaging::MessagingService::NewStub(connect(i)));
  }
  for (int i = 0; i < std::max(1, cfg_.sendConns); ++i) {
    auto channel = connect(100000 + i);
    // Only the first send connection is kept; RegisterAll waits on it before registering.
    if (i == 0) sendChannel_ = channel;
    sendStubs_.push_back(messaging::MessagingService::NewStub(channel));
  }
  // At least kStampBytes long, so the three memcpy calls in sendOne always fit even with a payload
  // under 16.
  filler_.assign(std::max(cfg_.payload, kStampBytes), 'x');
}

// Both worker threads are stopped and joined before the log is closed and the session caches
// created in connectOne are freed.
Fleet::~Fleet() {
  StopAcks();
  sending_ = false;
  if (pacer_.joinable()) pacer_.join();
  if (latencyLog_ != nullptr) std::fclose(latencyLog_);
  for (Client& c : clients_) {
    if (c.sessions) grpc_ssl_session_cache_destroy(c.sessions);
  }
}

// Every channel gets a connection of its own: gRPC shares one among channels with equal
// arguments, and the local subchannel pool plus a distinct argument prevent that.
std::shared_ptr<grpc::Channel> Fleet::connect(int tag, const std::string& target,
                                              grpc_ssl_session_cache* sessions) {
  // Several targets (relays of a cluster): connections are dealt out among them.
  const std::string& to = !target.empty() ? target : targets_[static_cast<size_t>(tag) % targets_.size()];
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("orv.load.connection", tag);
  // A value of 0 leaves gRPC's own backoff in place.
  if (cfg_.reconnectMinMs > 0) args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, cfg_.reconnectMinMs);
  if (cfg_.reconnectMaxMs > 0) args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, cfg_.reconnectMaxMs);
  if (cfg_.tlsRoot.empty()) {
    return grpc::CreateCustomChannel(to, grpc::InsecureChannelCredentials(), args);
  }
  if (!cfg_.tlsName.empty()) args.SetSslTargetNameOverride(cfg_.tlsName);
  // Only connectOne with resume passes a cache; as a channel argument it lets this connection
  // offer the client's cached TLS session.
  if (sessions) {
    grpc_arg arg = grpc_ssl_session_cache_create_channel_arg(sessions);
    args.SetPointerWithVtable(arg.key, arg.value.pointer.p, arg.value.pointer.vtable);
  }
  // Built on the first TLS connection and shared by all later ones; the name override and session
  // cache stay per-connection arguments.
  if (!creds_) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = cfg_.tlsRoot;
    opts.pem_cert_chain = cfg_.tlsCert;
    opts.pem_private_key = cfg_.tlsKey;
    creds_ = grpc::SslCredentials(opts);
  }
  return grpc::CreateCustomChannel(to, creds_, args);
}

std::string Fleet::targetOf(int client) const {
  if (targets_.size() > 1) return targets_[static_cast<size_t>(client) % targets_.size()];
  if (cfg_.spread <= 1) return cfg_.target;
  const std::string port = cfg_.target.substr(cfg_.target.rfind(':') + 1);
  return fmt::format("127.0.0.{}:{}", 1 + client % cfg_.spread, port);
}

bool Fleet::RegisterAll(int window) {
  // A server that has only just started may not listen yet.
  if (!sendChannel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    noteError("cannot connect to " + cfg_.target);
    return false;
  }
  Window w(window);
  // The window and this counter live on the stack and the callbacks capture them by reference;
  // every callback releases its slot last.
  std::atomic<int> failed{0};
  for (size_t i = 0; i < clients_.size(); ++i) {
    w.Acquire();
    auto* call = new RegisterCall;
    call->req.set_user_uuid(fmt::format("load-{}-client-{}", runTag_, i));
    call->req.set_auth_token(cfg_.token);
    call->req.add_channel_subscriptions()->set_uuid(channels_[clients_[i].channel].uuid);
    call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stubOf(i, i).async()->RegisterClient(
        &call->ctx, &call->req, &call->resp, [this, call, i, &w, &failed](grpc::Status st) {
          Client& c = clients_[i];
          // An OK status still counts as a failure when the answer lacks a client ID or a channel.
          if (st.ok() && call->resp.relay_client_id() != 0 && call->resp.channels_size() > 0) {
            c.id = call->resp.relay_client_id();
            c.chanId = call->resp.channels(0);
            int64_t n = ++registered_;
            // The time of exactly the markAt-th success is kept.
            if (n == cfg_.markAt) registeredMarkNs_ = nowNs();
          } else {
            // Post-increment means only the first failure is written to firstError_.
            if (failed++ == 0) {
              noteError(fmt::format("register: {} {}", static_cast<int>(st.error_code()),
                                    st.error_message()));
            }
          }
          delete call;
          w.Release();
        });
  }
  w.Drain(3600);
  if (failed > 0) return false;
  return channelIDsAgree();
}

// Compares each member's channel ID with the first member's; a single mismatch fails the whole
// fleet.
bool Fleet::channelIDsAgree() {
  for (const Channel& ch : channels_) {
    for (int m = 1; m < ch.size; ++m) {
      if (clients_[ch.first + m].chanId != clients_[ch.first].chanId) {
        noteError("register: members of one channel got different channel IDs");
        return false;
      }
    }
  }
  return true;
}

void Fleet::OpenStream(int i, OpenBatch* batch) {
  Client& c = clients_[static_cast<size_t>(i)];
  // Ownership passes to the Stream itself: it lists itself with the client and deletes itself in
  // OnDone.
  new Stream(this, &c, &streamStubOf(c), batch);
}

void Fleet::connectOne(size_t i, bool registerFirst, bool resume, OpenBatch* batch,
                       std::atomic<int>* failed) {
  Client& c = clients_[i];
  // A one-entry LRU cache, created once and kept across DropConnections, so a later resuming
  // ConnectAll can offer the previous session.
  if (resume && !c.sessions) c.sessions = grpc_ssl_session_cache_create_lru(1);
  c.chan = connect(static_cast<int>(i), targetOf(static_cast<int>(i)),
                   resume ? c.sessions : nullptr);
  c.stub = messaging::MessagingService::NewStub(c.chan);
  // Without registration the stream asks for messages under the ID the client already has.
  if (!registerFirst) {
    OpenStream(static_cast<int>(i), batch);
    return;
  }
  auto* call = new RegisterCall;
  call->req.set_user_uuid(fmt::format("load-{}-client-{}", runTag_, i));
  call->req.set_auth_token(cfg_.token);
  call->req.add_channel_subscriptions()->set_uuid(channels_[c.channel].uuid);
  call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  c.stub->async()->RegisterClient(
      &call->ctx, &call->req, &call->resp, [this, call, i, batch, failed](grpc::Status st) {
        Client& c = clients_[i];
        const bool ok = st.ok() && call->resp.relay_client_id() != 0 && call->resp.channels_size() > 0;
        if (ok) {
          c.id = call->resp.relay_client_id();
          c.chanId = call->resp.channels(0);
          int64_t n = ++registered_;
          if (n == cfg_.markAt) registeredMarkNs_ = nowNs();
        } else if ((*failed)++ == 0) {
          noteError(fmt::format("register: {} {}", static_cast<int>(st.error_code()),
                                st.error_message()));
        }
        delete call;
        // On success the batch slot stays held until the stream's header or end releases it; on
        // failure no stream will, so it is released here.
        if (ok) {
          OpenStream(static_cast<int>(i), batch);
        } else {
          batch->window.Release();
        }
      });
}

// Each call gets a new batch, kept in batches_ because its streams can end after this returns.
bool Fleet::ConnectAll(int window, bool registerFirst, bool resume, double seconds) {
  batches_.push_back(std::make_unique<OpenBatch>(window));
  OpenBatch* b = batches_.back().get();
  std::atomic<int> failed{0};
  for (size_t i = 0; i < clients_.size(); ++i) {
    b->window.Acquire();
    connectOne(i, registerFirst, resume, b, &failed);
  }
  b->window.Drain(seconds);
  if (failed > 0) return false;
  if (b->headers != static_cast<int64_t>(clients_.size())) {
    noteError(fmt::format("{} of {} headers", b->headers.load(), clients_.size()));
    return false;
  }
  // Channel IDs are compared only when this call registered.
  return !registerFirst || channelIDsAgree();
}

void Fleet::DropConnections() {
  for (Client& c : clients_) {
    c.stub.reset();
    c.chan.reset();
  }
}

// Like ConnectAll but on the existing stubs and without registration.
bool Fleet::OpenAll(int window, double seconds) {
  batches_.push_back(std::make_unique<OpenBatch>(window));
  OpenBatch* b = batches_.back().get();
  for (size_t i = 0; i < clients_.size(); ++i) {
    b->window.Acquire();
    OpenStream(static_cast<int>(i), b);
  }
  b->window.Drain(seconds);
  if (b->headers != static_cast<int64_t>(clients_.size())) {
    noteError(fmt::format("{} of {} headers", b->headers.load(), clients_.size()));
    return false;
  }
  return true;
}

std::map<int, int64_t> Fleet::EndCodes() {
  std::lock_guard lock(endMu_);
  // Returns a copy taken under the lock, since StreamDone writes the map from gRPC threads.
  return endCodes_;
}

void Fleet::CancelAll() {
  // A stream removes itself in StreamDone under this same lock before deleting itself, so every
  // pointer listed here stays valid while the lock is held.
  for (Client& c : clients_) {
    std::lock_guard lock(c.mu);
    for (Stream* s : c.streams) s->Cancel();
  }
}

bool Fleet::WaitStreamsEnded(double seconds) {
  // Polls live_ every 10 ms; true only when all streams ended.
  const int64_t until = nowNs() + static_cast<int64_t>(seconds * 1e9);
  while (live_ > 0 && nowNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return live_ == 0;
}

Stream::Stream(Fleet* fleet, Client* client, messaging::MessagingService::Stub* stub,
               OpenBatch* batch)
    : fleet_(fleet), client_(client), batch_(batch) {
  // Listing the stream and setting headerPending before the call starts means its header or end
  // can never arrive before the stream is known.
  req_.set_rly_user_id(client->id);
  {
    std::lock_guard lock(client->mu);
    client->streams.push_back(this);
    client->headerPending = true;
  }
  fleet_->StreamOpened();
  stub->async()->GetMessages(&ctx_, &req_, this);
  // The first read is queued before StartCall, so a message can be taken as soon as the call runs.
  StartRead(&msg_);
  StartCall();
}

void Stream::OnReadInitialMetadataDone(bool ok) {
  int64_t total = 0;
  if (ok) {
    const auto& md = ctx_.GetServerInitialMetadata();
    auto it = md.find("total-count");
    // atoll yields 0 for a missing or non-numeric value.
    if (it != md.end()) total = std::atoll(std::string(it->second.data(), it->second.size()).c_str());
  }
  if (ok) {
    auto auth = ctx_.auth_context();
    if (auth) {
      auto reused = auth->FindPropertyValues(GRPC_SSL_SESSION_REUSED_PROPERTY);
      if (!reused.empty() && reused[0] == "true") fleet_->NoteResumed();
    }
  }
  fleet_->StreamHeader(*client_, this, ok, total);
  if (batch_) {
    // exchange clears batch_, so the slot is released once even if OnDone follows.
    OpenBatch* b = std::exchange(batch_, nullptr);
    if (ok) ++b->headers;
    b->window.Release();
  }
}

void Stream::OnReadDone(bool ok) {
  // A failed read ends reading; OnDone follows. Each good read re-arms with the same msg_ after
  // Receive finished with it.
  if (!ok) return;
  fleet_->Receive(*client_, msg_);
  StartRead(&msg_);
}

void Stream::OnDone(const grpc::Status& s) {
  // Delete must come last: nothing touches members afterwards.
  if (batch_) std::exchange(batch_, nullptr)->window.Release();  // ended without a header
  fleet_->StreamDone(*client_, this, s);
  delete this;
}

void Fleet::StreamHeader(Client& c, Stream* s, bool ok, int64_t totalCount) {
  {
    std::lock_guard lock(c.mu);
    c.totalCount += totalCount;
    // Only the newest stream's header clears headerPending; a late header from an older stream
    // leaves it set.
    if (!c.streams.empty() && c.streams.back() == s) c.headerPending = false;
  }
  // The client's index comes from its position in clients_.
  if (onHeader_) onHeader_(static_cast<size_t>(&c - clients_.data()), ok, totalCount);
  if (!ok) {
    ++failedOpens_;
    return;
  }
  // Only successful headers count; the markAt-th one gets its time noted.
  if (++headers_ == cfg_.markAt) headersMarkNs_ = nowNs();
}

void Fleet::StreamDone(Client& c, Stream* s, const grpc::Status& st) {
  {
    std::lock_guard lock(c.mu);
    auto it = std::find(c.streams.begin(), c.streams.end(), s);
    if (it != c.streams.end()) c.streams.erase(it);
    // With no stream left there is nothing to wait for, so headerPending clears.
    if (c.streams.empty()) c.headerPending = false;
  }
  {
    std::lock_guard lock(endMu_);
    endCodes_[static_cast<int>(st.error_code())]++;
  }
  // Matches the increment in StreamOpened.
  --live_;
  if (onEnd_) onEnd_(static_cast<size_t>(&c - clients_.data()), st);
}

void Fleet::CancelStreams(size_t i) {
  Client& c = clients_[i];
  std::lock_guard lock(c.mu);
  for (Stream* s : c.streams) s->Cancel();
}

void Fleet::Register(size_t i, std::function<void(const grpc::Status&, int64_t)> done) {
  Client& c = clients_[i];
  auto* call = new RegisterCall;
  call->req.set_user_uuid(fmt::format("load-{}-client-{}", runTag_, i));
  call->req.set_auth_token(cfg_.token);
  call->req.add_channel_subscriptions()->set_uuid(channels_[c.channel].uuid);
  call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  c.stub->async()->RegisterClient(
      &call->ctx, &call->req, &call->resp, [this, call, i, done = std::move(done)](grpc::Status st) {
        Client& c = clients_[i];
        // An OK answer without ID or channel is turned into INTERNAL so done sees a failure.
        if (st.ok() && (call->resp.relay_client_id() == 0 || call->resp.channels_size() == 0)) {
          st = grpc::Status(grpc::StatusCode::INTERNAL, "register: no ID or channel in the answer");
        }
        if (st.ok()) {
          std::lock_guard lock(c.mu);
          c.id = call->resp.relay_client_id();
          c.chanId = call->resp.channels(0);
        }
        // -1 stands for no pushback hint in the trailing metadata.
        int64_t retryMs = -1;
        const auto& md = call->ctx.GetServerTrailingMetadata();
        if (auto it = md.find("grpc-retry-pushback-ms"); it != md.end()) {
          retryMs = std::atoll(std::string(it->second.data(), it->second.size()).c_str());
        }
        // The call is freed before done runs, so done may start a new Register for the same
        // client.
        delete call;
        done(st, retryMs);
      });
}

void Fleet::Receive(Client& c, const messaging::Message& m) {
  const std::string& d = m.data();
  PerThread& ts = ThreadStats();
  // Payloads too short for the stamp count as stray.
  if (d.size() < kStampBytes) {
    std::lock_guard lock(c.mu);
    c.stray++;
    return;
  }
  int64_t stamp;
  uint32_t si, counter;
  // Bytes 0-7 stamp, 8-11 sender index, 12-15 counter, as sendOne writes them; memcpy avoids
  // unaligned reads.
  std::memcpy(&stamp, d.data(), 8);
  std::memcpy(&si, d.data() + 8, 4);
  std::memcpy(&counter, d.data() + 12, 4);
  const int64_t now = nowNs();
  // The window defaults to [INT64_MAX, INT64_MAX), so nothing is recorded before SetLatencyWindow.
  if (stamp >= winFrom_.load(std::memory_order_relaxed) &&
      stamp < winTo_.load(std::memory_order_relaxed)) {
    ts.latency.Record(now - stamp);
    if (latencyLog_ != nullptr) {
      std::fprintf(latencyLog_, "%.3f %.3f %llu\n",
                   static_cast<double>(stamp - winFrom_.load(std::memory_order_relaxed)) / 1e9,
                   static_cast<double>(now - stamp) / 1e6,
                   static_cast<unsigned long long>(m.server_seq()));
    }
  }
  const uint64_t seq = m.server_seq();
  std::lock_guard lock(c.mu);
  // The highest number is kept even for strays, so the acknowledgement covers everything the
  // stream delivered.
  if (seq > c.maxSeq) c.maxSeq = seq;
  // Stray: an unknown sender index, the client's own message, or a sender of another channel.
  if (si >= senders_.size() || &clients_[static_cast<size_t>(senders_[si].client)] == &c ||
      clients_[static_cast<size_t>(senders_[si].client)].channel != c.channel) {
    c.stray++;
    return;
  }
  std::vector<uint8_t>& v = c.got[senders_[si].slot];
  // Grows to counter+1 or double, whichever is larger: counter 5 on size 3 gives 6, counter 100 on
  // size 8 gives 101.
  if (counter >= v.size()) v.resize(std::max<size_t>(counter + 1, v.size() * 2));
  uint8_t& state = v[counter];
  const uint64_t key = uint64_t{si} << 32 | counter;
  // First copy: counted unique, and its number remembered when it has one. A live copy then a
  // second live one: state 0 becomes 0x81, then the second sees kLiveSeen and counts as dup.
  if ((state & kCount) == 0) {
    ts.AddUnique();
    if (seq > 0) c.seqOf[key] = seq;
  } else if (seq == 0) {
    // Two live copies are a duplicate. A live copy after a numbered one is the write that
    // was in flight when a newer stream took over, queued again.
    (state & kLiveSeen ? c.dup : c.redelivered)++;
  } else {
    // Numbered again: the same number is a redelivery of what was not yet acknowledged,
    // another number a second copy in the queue.
    auto [it, first] = c.seqOf.try_emplace(key, seq);
    (first || it->second == seq ? c.redelivered : c.dup)++;
  }
  // Marked after classifying, so the flag only affects later copies; the count saturates at
  // kCount.
  if (seq == 0) state |= kLiveSeen;
  if ((state & kCount) < kCount) state++;
}

// --- sends -------------------------------------------------------------------------------

void Fleet::sendNext(int64_t stampNs) {
  // Senders take turns by a shared counter, so each gets every senders_.size()-th send.
  const uint64_t n = roundRobin_++;
  sendOne(static_cast<uint32_t>(n % senders_.size()), stampNs, nullptr);
}

void Fleet::SendFrom(uint32_t si, std::function<void(bool)> done) {
  sendOne(si, 0, std::move(done));
}

// One message from sender si; without `done` it belongs to the send window.
void Fleet::sendOne(uint32_t si, int64_t stampNs, std::function<void(bool)> done) {
  Sender& s = senders_[si];
  // Pre-increment makes the first counter 1, so outcome slot 0 stays 0 and is skipped by Count.
  const uint32_t counter = ++s.next;
  const Client& from = clients_[static_cast<size_t>(s.client)];
  auto* call = new SendCall;
  call->msg.set_from_rly_user_id(from.id);
  call->msg.set_to_rly_chan_id(from.chanId);
  call->msg.set_sender_counter(counter);
  call->msg.set_sender_uuid(s.uuid);
  std::string* data = call->msg.mutable_data();
  *data = filler_;
  call->issuedNs = nowNs();
  // A stamp of 0 means stamp with the issue time; schedule mode passes the due time, so latency
  // includes the pacer's lateness.
  const int64_t stamp = stampNs ? stampNs : call->issuedNs;
  call->stampNs = stamp;
  std::memcpy(data->data(), &stamp, 8);
  std::memcpy(data->data() + 8, &si, 4);
  std::memcpy(data->data() + 12, &counter, 4);
  ++issued_;
  // The issue count picks the shared send stub round robin.
  stubOf(static_cast<size_t>(s.client), issued_.load()).async()->SendMessage(
      &call->ctx, &call->msg, &call->resp,
      [this, call, si, counter, done = std::move(done)](grpc::Status st) {
        // A send fails on a bad status or on error text in an OK answer.
        const bool ok = st.ok() && call->resp.error().empty();
        if (call->stampNs >= winFrom_.load(std::memory_order_relaxed) &&
            call->stampNs < winTo_.load(std::memory_order_relaxed)) {
          ThreadStats().sendLatency.Record(nowNs() - call->issuedNs);
        }
        Sender& s = senders_[si];
        {
          std::lock_guard lock(s.mu);
          if (counter >= s.outcome.size()) s.outcome.resize(std::max<size_t>(counter + 1, s.outcome.size() * 2));
          s.outcome[counter] = ok ? 1 : 2;
        }
        if (ok) {
          // Every member but the sender should receive it: a channel of 4 adds 3.
          expected_ += static_cast<uint64_t>(channels_[clients_[s.client].channel].size - 1);
        } else {
          ++sendFailures_;
          noteError(st.ok() ? "send: " + call->resp.error()
                            : fmt::format("send: {} {}", static_cast<int>(st.error_code()),
                                          st.error_message()));
        }
        delete call;
        // In window mode the slot passes straight to the next send; otherwise it goes back to the
        // window.
        if (done) {
          done(ok);
        } else if (windowMode_ && sending_) {
          sendNext(0);
        } else {
          sendWindow_->Release();
        }
      });
}

void Fleet::StartWindow(int window) {
  sendWindow_ = std::make_unique<Window>(window);
  windowMode_ = true;
  sending_ = true;
  // Fills the window; each send then keeps its slot through the chain in sendOne until sending
  // stops.
  for (int i = 0; i < window; ++i) {
    sendWindow_->Acquire();
    sendNext(0);
  }
}

void Fleet::StartRate(double rate) {
  sendWindow_ = std::make_unique<Window>(cfg_.rateBacklog);
  windowMode_ = false;
  sending_ = true;
  pacer_ = std::thread([this, rate] {
    const int64_t t0 = nowNs();
    const double interval = 1e9 / rate;
    for (uint64_t i = 0; sending_; ++i) {
      // Due times come from t0 + i*interval, not accumulated sleeps, so they do not drift: at
      // 2000/s send 3 is due at t0 + 1.5 ms.
      const int64_t due = t0 + static_cast<int64_t>(static_cast<double>(i) * interval);
      int64_t now = nowNs();
      while (due > now && sending_) {
        // Sleeps at most 0.5 ms so a stop is noticed quickly.
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(due - now, 500000)));
        now = nowNs();
      }
      if (!sending_) break;
      if (now - due > 1000000) ++late_;  // issued over 1 ms behind its schedule
      // Blocks when rateBacklog sends are outstanding; sends after that are late.
      sendWindow_->Acquire();
      sendNext(due);
    }
  });
}

void Fleet::SendEach(uint32_t perSender, int window) {
  sendWindow_ = std::make_unique<Window>(window);
  windowMode_ = false;
  // total is a multiple of the sender count, so round robin gives every sender exactly perSender
  // messages.
  const uint64_t total = uint64_t{perSender} * senders_.size();
  for (uint64_t i = 0; i < total; ++i) {
    sendWindow_->Acquire();
    sendNext(0);
  }
  sendWindow_->Drain(3600);
}

bool Fleet::StopSending(double seconds) {
  sending_ = false;
  // The pacer is joined first, so nothing acquires the window while it drains.
  if (pacer_.joinable()) pacer_.join();
  return !sendWindow_ || sendWindow_->Drain(seconds);
}

void Fleet::noteError(const std::string& e) {
  std::lock_guard lock(errMu_);
  // Only the first error is kept.
  if (firstError_.empty()) firstError_ = e;
}

std::string Fleet::FirstError() {
  std::lock_guard lock(errMu_);
  return firstError_;
}

// --- acknowledgements --------------------------------------------------------------------

void Fleet::ackOne(Client& c) {
  uint64_t seq;
  {
    std::lock_guard lock(c.mu);
    // The flag is set under the lock, so each client has at most one ack outstanding and skips
    // when nothing new arrived.
    if (c.ackInFlight || c.maxSeq <= c.ackedSeq) return;
    c.ackInFlight = true;
    seq = c.maxSeq;
  }
  // Taken outside the client lock, so a full window does not block receipts for that client.
  ackWindow_.Acquire();
  auto* call = new AckCall;
  call->req.set_rly_user_id(c.id);
  call->req.set_last_seq(seq);
  ++acksSent_;
  streamStubOf(c).async()->AckMessages(
      &call->ctx, &call->req, &call->resp, [this, &c, call, seq](grpc::Status st) {
        {
          std::lock_guard lock(c.mu);
          c.ackInFlight = false;
          // ackedSeq only moves forward; a failed ack just clears the flag, so the next round
          // retries.
          if (st.ok()) c.ackedSeq = std::max(c.ackedSeq, seq);
        }
        if (!st.ok()) noteError(fmt::format("ack: {}", st.error_message()));
        delete call;
        ackWindow_.Release();
      });
}

void Fleet::StartAcks() {
  acking_ = true;
  // Every ackMs, acks each client's highest number seen, stopping mid-pass when acking ends.
  acker_ = std::thread([this] {
    while (acking_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.ackMs));
      for (Client& c : clients_) {
        if (!acking_) break;
        ackOne(c);
      }
    }
  });
}

void Fleet::StopAcks() {
  acking_ = false;
  if (acker_.joinable()) acker_.join();
}

bool Fleet::AckAll(double seconds) {
  const int64_t until = nowNs() + static_cast<int64_t>(seconds * 1e9);
  for (;;) {
    bool pending = false;
    for (Client& c : clients_) {
      ackOne(c);
      std::lock_guard lock(c.mu);
      // Still pending while an ack is in flight, so the loop repeats after the drain and sees the
      // new ackedSeq.
      pending = pending || c.maxSeq > c.ackedSeq;
    }
    ackWindow_.Drain(std::max(0.0, static_cast<double>(until - nowNs()) / 1e9));
    if (!pending) return true;
    if (nowNs() > until) return false;
  }
}

// --- counting ----------------------------------------------------------------------------

bool Fleet::WaitDelivered(double stallSeconds) {
  // Compares the unique count from Registry() with expected_; each change resets the stall timer,
  // polled every 10 ms.
  uint64_t last = 0;
  int64_t lastChange = nowNs();
  for (;;) {
    const uint64_t u = Registry().Unique();
    if (u >= expected_) return true;
    if (u != last) {
      last = u;
      lastChange = nowNs();
    } else if (nowNs() - lastChange > static_cast<int64_t>(stallSeconds * 1e9)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Tally Fleet::Count() {
  Tally t;
  // Each sender's outcomes are copied under its lock, then every other member of its channel is
  // checked per accepted counter.
  for (size_t si = 0; si < senders_.size(); ++si) {
    Sender& s = senders_[si];
    std::vector<uint8_t> outcome;
    {
      std::lock_guard lock(s.mu);
      outcome = s.outcome;
    }
    const Channel& ch = channels_[static_cast<size_t>(clients_[s.client].channel)];
    for (uint8_t o : outcome) {
      if (o == 1) t.accepted++;
      if (o == 2) t.failed++;
    }
    for (int m = ch.first; m < ch.first + ch.size; ++m) {
      if (m == s.client) continue;
      Client& c = clients_[static_cast<size_t>(m)];
      std::lock_guard lock(c.mu);
      const std::vector<uint8_t>& got = c.got[s.slot];
      for (size_t k = 0; k < outcome.size(); ++k) {
        if (outcome[k] != 1) continue;
        t.expected++;
        // Found when any copy was counted; failed or pending sends are not expected. Ten accepted
        // sends in a channel of 3 expect 20 receipts.
        if (k < got.size() && (got[k] & kCount) > 0) {
          t.unique++;
        } else {
          t.lost++;
        }
      }
    }
  }
  for (Client& c : clients_) {
    std::lock_guard lock(c.mu);
    t.dup += c.dup;
    t.redelivered += c.redelivered;
    t.stray += c.stray;
  }
  return t;
}

}  // namespace load
