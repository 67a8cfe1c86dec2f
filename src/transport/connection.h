// One accepted connection: its socket, TLS, HTTP/2 session and gRPC streams.
//
// A connection lives on one EventLoop and every method here runs on that loop's
// thread. Bytes read go through libnghttp2 in memory mode; what the session has to send
// is drained into the loop's write buffer and written with one write per turn. A
// connection holds a buffer of its own only for bytes the socket did not take.
#pragma once

#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "transport/call.h"
#include "transport/limits.h"
#include "transport/tls.h"

struct nghttp2_session;

namespace transport {

class EventLoop;
class ServerCall;

struct MethodEntry {
  Handler handler;
  Requests requests = Requests::kOne;
};
using MethodTable = std::unordered_map<std::string, MethodEntry>;

// What the connections of one listener share. Outlives them; read-only while they run.
struct ListenerContext {
  ListenOptions options;
  SSL_CTX* tls = nullptr;  // null: plaintext
  const MethodTable* methods = nullptr;
  RefusalCounters* refusals = nullptr;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs once, on the loop, when the connection has closed (before its last
  // references go).
  using Closed = std::function<void(Connection*)>;

  // What a connection without a socket sends, as it would go to the socket.
  using Sink = std::function<void(std::string_view bytes)>;

  Connection(std::shared_ptr<EventLoop> loop, asio::ip::tcp::socket socket,
             const ListenerContext& listener, Closed closed);
  // A plaintext connection without a socket, for fuzzing and tests: Feed gives it what
  // a peer sent, and what it sends goes to `sink` (null: nowhere). Timers, calls and
  // handlers run on `loop` as for an accepted connection; `listener.tls` is ignored.
  Connection(std::shared_ptr<EventLoop> loop, const ListenerContext& listener, Sink sink,
             Closed closed);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins the TLS handshake or the HTTP/2 session.
  void Start();
  // The graceful stop: a first GOAWAY (last stream 2^31-1) with a PING, the final
  // GOAWAY once the PING is answered (or drainPingTimeout has passed), and the close
  // once the open streams have ended. A connection still in its handshake closes now.
  void Drain();
  // Closes now; every call still running is cancelled.
  void Abort();

  // A connection without a socket only: takes `bytes` as read from the peer, then
  // sends what the session has to say. Does nothing once the connection has closed.
  void Feed(std::string_view bytes);

  // Open and without a stream: in its handshake or preface, or serving none.
  bool Idle() const { return phase_ != Phase::kClosed && streams_.empty(); }
  // When HTTP/2 bytes last came from the peer; the accept until the first.
  std::chrono::steady_clock::time_point LastRead() const { return lastRead_; }

 private:
  friend class ServerCall;
  friend struct SessionCallbacks;

  enum class Phase {
    kHandshake,  // TLS handshake
    kPreface,    // waiting for the client's connection preface
    kServing,
    kDraining,  // first GOAWAY sent, waiting for the PING's answer
    kClosing,   // final GOAWAY sent, waiting for the streams to end
    kClosed,
  };
  enum class Io { kDone, kWantRead, kWantWrite, kEnd };
  struct IoResult {
    Io status;
    size_t bytes = 0;
  };

  void handshake();
  void startSession();
  void onReadable();
  // Hands bytes read to the session; false when the connection closed on them.
  bool received(const char* data, size_t len);
  void onWritable();
  void waitReadable();
  void waitWritable();
  IoResult ioRead(char* buf, size_t len);
  IoResult ioWrite(const char* buf, size_t len);
  // What SSL_read_ex or SSL_write_ex returning `rv` (with `bytes` moved) means.
  IoResult sslResult(int rv, size_t bytes);
  void flush();
  void scheduleFlush();
  void blockedWrite(const IoResult& r);
  void sessionFailed(long rv);
  void countProtocolError();
  // Takes one token of the peer's RST_STREAM budget; false when it is spent.
  bool takeResetToken();
  void armTimer(std::chrono::milliseconds after);
  void onTimer();
  // Keepalive: the next PING due keepaliveTime after the last read, or the wait for
  // its ACK.
  void armKeepalive(std::chrono::steady_clock::duration after);
  void onKeepalive();
  void keepaliveAnswered();
  // Applies the ping policy to a PING from the peer.
  void peerPinged();
  // The server sent HEADERS or DATA: the peer's PINGs start afresh.
  void resetPingPolicy();
  void armIdle();
  void prefaceDone();
  void finalGoaway();
  // At a stop: resets the streams whose finished answers the peer does not take.
  void cutStalledAnswers();
  void openStream(int32_t id);
  void closeStream(int32_t id);
  void close();

  const std::shared_ptr<EventLoop> loop_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const ListenerContext& listener_;
  Closed closed_;
  const bool inMemory_ = false;  // no socket: Feed reads, sink_ writes
  Sink sink_;

  Phase phase_ = Phase::kHandshake;
  SslPtr ssl_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<const std::string> peerAddress_;
  // The peer's verified certificate: PEM, and its digest (both empty without one).
  struct PeerCertificate {
    std::string pem;
    std::string sha256;
  };
  std::shared_ptr<const PeerCertificate> peerCertificate_;
  std::unordered_map<int32_t, std::shared_ptr<ServerCall>> streams_;
  std::string pending_;  // bytes the socket has not taken yet
  size_t buffered_ = 0;  // bytes of answers the streams hold, not in frames yet
  bool stopping_ = false;  // Drain was called
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  bool readWantsWrite_ = false;  // TLS: the last read needs the socket writable first
  bool writeWantsRead_ = false;  // TLS: the last write needs the socket readable first
  bool flushPosted_ = false;
  bool protocolErrorCounted_ = false;
  // nghttp2 queues its GOAWAY when the peer's resets pass the budget but goes on with
  // the input already read; the same budget counted here stops new calls at once.
  double resetTokens_;
  std::chrono::steady_clock::time_point resetsCounted_;
  // Set while reading input that passes a budget: no call starts from then on, and
  // the connection ends once that input is read.
  enum class Flood { kNone, kResets, kPings };
  Flood flood_ = Flood::kNone;

  asio::steady_timer keepaliveTimer_;
  std::chrono::steady_clock::time_point lastRead_;
  bool keepalivePingOut_ = false;  // sent, its ACK not come yet
  // The peer's last PING since the server last sent HEADERS or DATA (min: none).
  std::chrono::steady_clock::time_point lastPeerPing_ =
      std::chrono::steady_clock::time_point::min();
  int pingStrikes_ = 0;
};

}  // namespace transport
