// The simulated clients of relay_load: registration, delivery streams (one callback
// reactor each, no thread per stream), channel messages sent with a window of
// outstanding calls or on a fixed schedule, acknowledgements, and the receipt book that
// tells lost, duplicated and redelivered deliveries apart.
#pragma once

#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/load_stats.h"
#include "orvane.grpc.pb.h"

namespace load {

// Bytes at the start of every payload: send time (steady clock ns), sender index,
// sender's counter.
inline constexpr size_t kStampBytes = 16;

struct FleetConfig {
  // HOST:PORT, or several separated by commas (the relays of a cluster).
  std::string target;
  std::string token;
  int clients = 0;      // members in all, senders included
  int channelSize = 2;  // members per channel; the last channel may be smaller
  int senders = 0;      // spread over the channels round robin
  size_t payload = 64;
  int conns = 8;      // connections the delivery streams are spread over
  int sendConns = 2;  // connections for registration, sends and acknowledgements
  int ackMs = 200;    // acknowledgement period
  int64_t rateBacklog = 100000;  // schedule mode: most sends outstanding
  int64_t markAt = 10000;        // registrations / headers whose time is noted
  // TLS: PEM texts of the root to trust and of the client certificate and key; plaintext
  // when tlsRoot is empty. tlsName is the name checked against the server certificate
  // and sent as SNI (gRPC caches sessions only under a name, never an IP address).
  std::string tlsRoot, tlsCert, tlsKey, tlsName;
  // Every client its own connection, for all of its calls (as mobile clients connect).
  bool perClientConn = false;
  // perClientConn: connections go to 127.0.0.1 .. 127.0.0.<spread> (same port), since a
  // source address runs out of ephemeral ports towards one destination near 28,000.
  int spread = 1;
  // perClientConn: gRPC's reconnect backoff (initial and most), 0 for gRPC's defaults
  // (1 s and 120 s).
  int reconnectMinMs = 0, reconnectMaxMs = 0;
  // When set, every receipt of a message sent in the latency window is also written
  // here, one line each: the send time (s, from the window's start), the latency (ms)
  // and the server_seq.
  std::string latencyLog;
};

class Stream;

struct Client {
  uint32_t id = 0;
  uint32_t chanId = 0;  // the relay's ID of its channel
  int channel = 0;
  int conn = 0;
  std::mutex mu;
  // Receipts per sender of the channel, per counter: kLiveSeen | number of receipts.
  std::vector<std::vector<uint8_t>> got;
  std::unordered_map<uint64_t, uint64_t> seqOf;  // sender << 32 | counter -> first number
  uint64_t maxSeq = 0, ackedSeq = 0;
  bool ackInFlight = false;
  std::vector<Stream*> streams;  // live ones, newest last
  bool headerPending = false;    // the newest stream has no header yet
  uint64_t dup = 0, redelivered = 0, stray = 0;
  int64_t totalCount = 0;  // sum of the headers' total-count
  // perClientConn: the client's connection, and its TLS session cache (one entry: what
  // a device keeps for its relay).
  std::shared_ptr<grpc::Channel> chan;
  std::unique_ptr<messaging::MessagingService::Stub> stub;
  grpc_ssl_session_cache* sessions = nullptr;
};

struct Channel {
  uint32_t relayId = 0;
  std::string uuid;
  int first = 0, size = 0;       // member client indices first .. first + size - 1
  std::vector<int> senders;      // sender indices in the channel, by slot
};

struct Sender {
  int client = 0;
  uint32_t slot = 0;                // position among its channel's senders
  std::string uuid;
  std::atomic<uint32_t> next{0};    // last counter handed out
  std::mutex mu;
  std::vector<uint8_t> outcome;     // per counter: 0 pending, 1 accepted, 2 failed
};

// Outstanding calls with an upper bound.
class Window {
 public:
  explicit Window(int64_t limit) : limit_(limit) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ < limit_; });
    ++n_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    --n_;
    cv_.notify_all();
  }
  // Waits until nothing is outstanding or `seconds` passed; true when drained.
  bool Drain(double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return n_ == 0; });
  }
  int64_t Outstanding() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t limit_;
  int64_t n_ = 0;
};

// Streams opened together: at most a number of them waiting for their header.
struct OpenBatch {
  explicit OpenBatch(int64_t window) : window(window) {}
  Window window;
  std::atomic<int64_t> headers{0};  // streams of the batch whose header arrived
};

struct Tally {
  uint64_t expected = 0, unique = 0, lost = 0, dup = 0, redelivered = 0, stray = 0;
  uint64_t accepted = 0, failed = 0;
};

class Fleet {
 public:
  explicit Fleet(const FleetConfig& cfg);
  ~Fleet();

  const FleetConfig& Config() const { return cfg_; }
  std::vector<Client>& Clients() { return clients_; }
  std::vector<Channel>& Channels() { return channels_; }

  // Registers every client (at most `window` calls outstanding); false on a failure.
  bool RegisterAll(int window = 128);

  // Opens a stream for client i (the newest one of the client), released from the
  // batch's window once its header arrived or the call ended.
  void OpenStream(int i, OpenBatch* batch = nullptr);
  // Opens a stream for every client, at most `window` of them waiting for their header,
  // and waits (at most `seconds`) for all headers. False when some call failed or a
  // header is missing.
  bool OpenAll(int window, double seconds = 60);
  // perClientConn: every client connects (a new connection, its TLS session offered
  // when `resume`), registers when `registerFirst`, and opens its stream; at most
  // `window` of them between the start and their header. False when a call failed or a
  // header is missing after `seconds`.
  bool ConnectAll(int window, bool registerFirst, bool resume, double seconds = 600);
  // perClientConn: closes every client's connection (their streams must have ended).
  void DropConnections();
  // Streams whose TLS handshake resumed a session, and all streams with a header.
  int64_t Resumed() const { return resumed_.load(); }
  void NoteResumed() { ++resumed_; }
  void StreamOpened() { ++live_; }
  int64_t HeadersArrived() const { return headers_.load(); }
  int64_t RegisteredMarkNs() const { return registeredMarkNs_.load(); }
  int64_t HeadersMarkNs() const { return headersMarkNs_.load(); }
  int64_t StreamsLive() const { return live_.load(); }
  int64_t StreamsFailed() const { return failedOpens_.load(); }
  std::map<int, int64_t> EndCodes();
  void CancelAll();
  bool WaitStreamsEnded(double seconds);

  // Sends, window mode: keeps `window` sends outstanding until StopSending.
  void StartWindow(int window);
  // Sends, schedule mode: `rate` messages/s from now on, stamped with their due time.
  void StartRate(double rate);
  // Sends `perSender` messages from every sender, `window` outstanding; returns when all
  // were answered.
  void SendEach(uint32_t perSender, int window);
  // Stops issuing sends and waits (at most `seconds`) for the outstanding ones.
  bool StopSending(double seconds);
  uint64_t SendsIssued() const { return issued_.load(); }
  uint64_t SendFailures() const { return sendFailures_.load(); }
  uint64_t LateSends() const { return late_.load(); }
  uint64_t AcksSent() const { return acksSent_.load(); }
  std::string FirstError();

  // Acknowledgements of the highest number seen: periodically (StartAcks) and once now.
  void StartAcks();
  void StopAcks();
  bool AckAll(double seconds);

  // Latency window: receipts of messages stamped in [from, to) go into the histogram,
  // and the answers to their sends (from the call's start) into the send histogram.
  void SetLatencyWindow(int64_t fromNs, int64_t toNs) {
    winFrom_.store(fromNs);
    winTo_.store(toNs);
  }
  uint64_t ExpectedNow() const { return expected_.load(); }  // deliveries accepted sends call for
  // Waits until every expected delivery arrived, or no progress for `stallSeconds`.
  bool WaitDelivered(double stallSeconds);
  Tally Count();

  void Receive(Client& c, const messaging::Message& m);
  void StreamHeader(Client& c, Stream* s, bool ok, int64_t totalCount);
  void StreamDone(Client& c, Stream* s, const grpc::Status& st);

  // Called with the client's index when a stream's header arrived (ok) or the stream
  // ended without one, and when a stream ended; set before any stream opens.
  using HeaderHook = std::function<void(size_t, bool ok, int64_t totalCount)>;
  using EndHook = std::function<void(size_t, const grpc::Status&)>;
  void SetStreamHooks(HeaderHook onHeader, EndHook onEnd) {
    onHeader_ = std::move(onHeader);
    onEnd_ = std::move(onEnd);
  }
  // perClientConn: registers client i again on its own connection (gRPC reconnects it
  // when it was lost), failing at once while the connection is down; `done` gets the
  // status and the server's retry hint (ms from grpc-retry-pushback-ms, -1 without one).
  void Register(size_t i, std::function<void(const grpc::Status&, int64_t retryMs)> done);
  // Cancels client i's streams.
  void CancelStreams(size_t i);
  // One message from sender `si`, stamped now, outside any window; `done` gets whether
  // it was accepted. Counted by the ledger like every other.
  void SendFrom(uint32_t si, std::function<void(bool)> done);
  // The sender of channel `ch` in slot 0.
  uint32_t SenderOf(int ch) const { return static_cast<uint32_t>(channels_[static_cast<size_t>(ch)].senders.at(0)); }

 private:
  std::shared_ptr<grpc::Channel> connect(int tag, const std::string& target = "",
                                         grpc_ssl_session_cache* sessions = nullptr);
  std::string targetOf(int client) const;
  // True when every member of each channel got its first member's channel ID.
  bool channelIDsAgree();
  messaging::MessagingService::Stub& sendStub(uint64_t n) {
    return *sendStubs_[n % sendStubs_.size()];
  }
  // The stub for client i's own calls: its connection, or the shared ones.
  messaging::MessagingService::Stub& stubOf(size_t i, uint64_t n) {
    return cfg_.perClientConn ? *clients_[i].stub : sendStub(n);
  }
  messaging::MessagingService::Stub& streamStubOf(const Client& c) {
    return cfg_.perClientConn ? *c.stub : *streamStubs_[c.conn];
  }
  void connectOne(size_t i, bool registerFirst, bool resume, OpenBatch* batch,
                  std::atomic<int>* failed);
  void sendNext(int64_t stampNs);
  void sendOne(uint32_t si, int64_t stampNs, std::function<void(bool)> done);
  void ackOne(Client& c);
  void noteError(const std::string& e);

  FleetConfig cfg_;
  std::vector<std::string> targets_;  // cfg_.target's list; cfg_.target is the first
  std::string runTag_;
  std::vector<Client> clients_;
  std::vector<Channel> channels_;
  std::vector<Sender> senders_;
  std::vector<std::unique_ptr<messaging::MessagingService::Stub>> streamStubs_, sendStubs_;
  std::shared_ptr<grpc::Channel> sendChannel_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;  // TLS: shared by every connection
  std::string filler_;

  std::atomic<int64_t> registered_{0}, registeredMarkNs_{0};
  std::atomic<int64_t> headers_{0}, headersMarkNs_{0}, live_{0}, failedOpens_{0};
  std::atomic<int64_t> resumed_{0};
  std::vector<std::unique_ptr<OpenBatch>> batches_;  // kept: streams may end late
  std::mutex endMu_;
  std::map<int, int64_t> endCodes_;

  std::atomic<bool> sending_{false}, windowMode_{false};
  std::atomic<uint64_t> issued_{0}, roundRobin_{0}, sendFailures_{0}, late_{0}, expected_{0};
  std::atomic<uint64_t> acksSent_{0};
  std::unique_ptr<Window> sendWindow_;
  std::thread pacer_;
  std::mutex errMu_;
  std::string firstError_;  // the first failed call of any kind

  std::atomic<bool> acking_{false};
  std::thread acker_;
  Window ackWindow_{256};

  std::atomic<int64_t> winFrom_{INT64_MAX}, winTo_{INT64_MAX};
  std::FILE* latencyLog_ = nullptr;
  HeaderHook onHeader_;
  EndHook onEnd_;
};

class Stream : public grpc::ClientReadReactor<messaging::Message> {
 public:
  Stream(Fleet* fleet, Client* client, messaging::MessagingService::Stub* stub, OpenBatch* batch);
  void Cancel() { ctx_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

 private:
  Fleet* fleet_;
  Client* client_;
  OpenBatch* batch_;
  grpc::ClientContext ctx_;
  messaging::GetMessagesRequest req_;
  messaging::Message msg_;
};

}  // namespace load
