/*
 * Serves gRPC over HTTP/2 with nghttp2 on one accepted connection: a TCP socket with or without
 * TLS, or an in-memory pipe fed through Feed and answered through a sink. Connection owns the
 * nghttp2 session: it reads bytes into it, flushes what it produces, and moves through the phases
 * handshake, preface, serving, draining, closing and closed, with timers for the handshake,
 * idleness, keepalive and draining. SessionCallbacks turns session events into calls on a
 * ServerCall, one per request stream, which is kept in streams_ and found again through the
 * stream's user data. A ServerCall checks the request headers, splits DATA into messages for the
 * method's handler, and feeds queued answer messages and trailers back to nghttp2 through
 * readAnswer. Everything runs on the connection's event loop; Call's public methods only post work
 * onto it.
 */
#include "transport/connection.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "transport/event_loop.h"
#include "transport/grpc_wire.h"
#include "utilz/logz.h"

namespace transport {

namespace {

constexpr std::string_view kTag = "transport";
// Each read takes up to this many bytes into the loop's shared read buffer.
constexpr size_t kReadChunk = 32 * 1024;
// Output is gathered from nghttp2 until it reaches this size and then written in one go; the last
// append may take it past the bound.
constexpr size_t kWriteChunk = 64 * 1024;
// Reads per wake-up before the other connections of the loop get their turn.
constexpr int kReadsPerTurn = 8;
// Opaque bytes of the PING sent by Drain; an ACK carrying them while draining brings on the final
// GOAWAY.
constexpr uint8_t kDrainPing[8] = {'o', 'r', 'v', 'd', 'r', 'a', 'i', 'n'};
// Opaque bytes of the keepalive PING; an ACK carrying them clears keepalivePingOut_.
constexpr uint8_t kKeepalivePing[8] = {'o', 'r', 'v', 'a', 'l', 'i', 'v', 'e'};
// Debug data of the GOAWAY sent when the peer pings too often.
constexpr std::string_view kTooManyPings = "too_many_pings";

using Clock = std::chrono::steady_clock;

// Points at the caller's bytes without copying; nghttp2's submit functions copy the fields, so the
// strings need to live only until the submit call returns, which is why callers keep them in a
// local storage vector.
nghttp2_nv headerField(std::string_view name, std::string_view value) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string formatPeer(const asio::ip::tcp::endpoint& ep) {
  const std::string address = ep.address().to_string();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", address, ep.port())
                              : fmt::format("{}:{}", address, ep.port());
}

}  // namespace

// One stream of a connection and the gRPC call on it. path_, metadata_ and deadline_
// are set on the loop before the handler runs and fixed from then on; every other
// field is the loop's alone. A live call (state_ kLive) is always attached to its
// connection, so conn_ is valid there.
class ServerCall final : public Call, public std::enable_shared_from_this<ServerCall> {
 public:
  // Holds the peer address and certificate by shared pointer, so they stay readable from the
  // handler even after the connection has closed; the reader refuses messages above
  // maxMessageBytes.
  ServerCall(Connection* conn, int32_t id)
      : loop_(conn->loop_),
        conn_(conn),
        id_(id),
        peerAddress_(conn->peerAddress_),
        peerCertificate_(conn->peerCertificate_),
        reader_(conn->listener_.options.maxMessageBytes) {}

  // These getters read fields that are set on the loop before the handler runs and never change
  // after, so they need no posting.
  const std::string& Method() const override { return path_; }
  const Metadata& RequestMetadata() const override { return metadata_; }
  const std::string& PeerAddress() const override { return *peerAddress_; }
  const std::string& PeerCertificatePEM() const override { return peerCertificate_->pem; }
  const std::string& PeerCertificateSHA256() const override { return peerCertificate_->sha256; }
  Clock::time_point Deadline() const override { return deadline_; }

  // Each public method posts its work to the loop, so the callback never runs inside the method
  // that was given it, not even when called on the loop thread.
  void Read(ReadDone done) override {
    post([done = std::move(done)](ServerCall& c) mutable { c.read(std::move(done)); });
  }
  void SendInitialMetadata(Metadata metadata) override {
    post([metadata = std::move(metadata)](ServerCall& c) mutable {
      c.sendInitialMetadata(std::move(metadata));
    });
  }
  using Call::Write;
  void Write(WireMessage message, WriteDone done) override {
    post([message = std::move(message), done = std::move(done)](ServerCall& c) mutable {
      c.write(std::move(message), std::move(done));
    });
  }
  void Finish(Status status, Metadata trailers) override {
    post([status = std::move(status), trailers = std::move(trailers)](ServerCall& c) mutable {
      c.finish(std::move(status), std::move(trailers));
    });
  }
  void OnCancel(std::function<void()> callback) override {
    post([callback = std::move(callback)](ServerCall& c) mutable {
      c.onCancel(std::move(callback));
    });
  }
  // A live call first runs its cancel (OnCancel callback, pending Read ends), then resets the
  // stream, which also fails the queued writes.
  void Cancel() override {
    post([](ServerCall& c) {
      if (c.state_ != State::kLive) return;  // finished: its answer goes out as it is
      c.cancel();
      c.reset(NGHTTP2_CANCEL);
    });
  }

  // From the connection's session callbacks.

  // False once the header fields of the stream pass the limit.
  bool countHeader(size_t bytes) {
    // The running total is compared with maxHeaderListBytes, the same bound the session advertises
    // in SETTINGS; the caller counts each field as name plus value plus 32, so a 10-byte name with
    // a 20-byte value adds 62.
    headerBytes_ += bytes;
    return headerBytes_ <= conn_->listener_.options.maxHeaderListBytes;
  }
  void onHeader(std::string_view name, std::string_view value);
  void onHeadersDone();
  void onData(const uint8_t* data, size_t len);
  void onInputEnd();
  // The stream is gone from the session (or the connection closed).
  void onClosed();
  // The data provider of the answer body.
  ssize_t readAnswer(uint8_t* buf, size_t length, uint32_t* flags);
  // At a stop: notes how far the answer has gone, and later resets the stream when its
  // handler has finished but nothing more went out since because the peer's window is
  // closed (a peer that does not read holds no stop).
  void markProgress() { answeredAtMark_ = answeredBytes_; }
  void cutIfStalled();

 private:
  // A call leaves kLive exactly once; finish and cancel both return early when the state is no
  // longer kLive.
  enum class State {
    kLive,
    kFinished,   // by the handler's Finish, or refused before a handler saw it
    kCancelled,  // ended any other way
  };
  // One answer message waiting in the outbox: its gRPC length prefix, its body pieces, and where
  // readAnswer stopped in them, since one message can span several DATA frames.
  struct Outgoing {
    std::array<char, kMessagePrefixBytes> prefix;
    WireMessage body;
    WriteDone done;
    size_t piece = 0;      // the piece of the body being sent
    size_t pieceSent = 0;  // of that piece
    size_t sent = 0;       // of prefix and body together
  };

  template <typename F>
  void post(F&& fn) {
    // The lambda holds a shared pointer, so the call outlives the queued work even when the
    // handler and the connection have both let go of it.
    loop_->Post([self = shared_from_this(), fn = std::forward<F>(fn)]() mutable { fn(*self); });
  }

  void read(ReadDone done);
  void sendInitialMetadata(Metadata metadata);
  void write(WireMessage message, WriteDone done);
  void finish(Status status, Metadata trailers);
  void onCancel(std::function<void()> callback);

  void dispatch();
  void deliver();
  void giveBackWindow(size_t bytes);
  void onDeadline();
  // The transport ends the call: the handler (if any) sees a cancel, the peer `status`.
  void fail(Status status);
  void cancel();
  // Sends `status` as soon as it can: as a trailers-only answer before any header,
  // else after dropping the messages not started yet (a message half sent resets the
  // stream instead).
  void endWith(Status status);
  void reset(uint32_t errorCode);
  void submitHeaders();
  void submitTrailersOnly(const Status& status, const Metadata& trailers, int httpStatus = 200);
  void trailerFields(const Status& status, const Metadata& trailers,
                     std::vector<std::string>* storage) const;
  void resumeAnswer();
  void clearOutbox();

  // Shared so the loop outlives work posted to it.
  const std::shared_ptr<EventLoop> loop_;
  // Raw; the connection holds the call in streams_ and runs onClosed before letting go of it, and
  // code that touches the session after that checks attached_.
  Connection* const conn_;
  const int32_t id_;
  std::string path_;
  Metadata metadata_;
  const std::shared_ptr<const std::string> peerAddress_;
  const std::shared_ptr<const Connection::PeerCertificate> peerCertificate_;
  Clock::time_point deadline_ = Clock::time_point::max();

  // The loop's.
  State state_ = State::kLive;
  // Cleared by onClosed; from then on nothing may touch the session or the stream id.
  bool attached_ = true;
  size_t headerBytes_ = 0;
  // The raw values of the gRPC protocol headers, kept apart from metadata_ and checked in
  // onHeadersDone.
  std::string httpMethod_;
  std::string contentType_;
  std::string timeout_;
  std::string encoding_;
  // Null until the request headers pass every check; until then data and end of input are only
  // consumed, never handed on.
  const MethodEntry* method_ = nullptr;
  // Exists only when the request has a grpc-timeout; resetting it in onClosed cancels the wait.
  std::unique_ptr<asio::steady_timer> deadlineTimer_;

  // Keeps a partial message across DATA chunks; InMessage tells whether input stopped inside one.
  MessageReader reader_;
  // Scratch list filled by one Feed and emptied before the chunk returns.
  std::vector<Message> arrived_;
  std::optional<std::string> request_;  // Requests::kOne
  std::vector<std::string> inbox_;      // Requests::kStream, not read yet
  // Next unread message; the inbox is emptied once the head reaches its end instead of erasing
  // from the front.
  size_t inboxHead_ = 0;
  size_t owedWindow_ = 0;  // stream window held back while the reader lags
  bool inputEnded_ = false;
  // The one Read waiting for a message; empty when none waits.
  ReadDone pendingRead_;

  Metadata initialMetadata_;
  bool headersSent_ = false;
  // Set when readAnswer returned NGHTTP2_ERR_DEFERRED; nghttp2 asks for body bytes again only
  // after resumeAnswer.
  bool answerDeferred_ = false;
  bool finishing_ = false;  // trailers follow the buffered messages
  // The stream's last header block has been submitted; nothing more may be sent on it.
  bool trailersQueued_ = false;
  // An RST_STREAM has been submitted; later endWith and reset calls do nothing.
  bool resetSent_ = false;
  Status status_;
  Metadata trailers_;
  // Messages from outboxHead_ on have not fully gone into DATA frames; outboxBytes_ counts their
  // unsent prefix and body bytes.
  std::vector<Outgoing> outbox_;
  size_t outboxHead_ = 0;
  size_t outboxBytes_ = 0;
  uint64_t answeredBytes_ = 0;  // taken into DATA frames
  // Copy of answeredBytes_ taken by markProgress; cutIfStalled sees no progress when both are
  // equal.
  uint64_t answeredAtMark_ = 0;

  // Runs at most once: cancel moves it out before calling it, and finish drops it.
  std::function<void()> onCancel_;
};

// ---------------------------------------------------------------------------------------
// ServerCall

void ServerCall::onHeader(std::string_view name, std::string_view value) {
  // Pseudo-headers other than :method and :path are dropped.
  if (name.front() == ':') {
    if (name == ":method") {
      httpMethod_ = value;
    } else if (name == ":path") {
      path_ = value;
    }
    return;
  }
  // The gRPC protocol's own fields are kept out of metadata_, as RequestMetadata promises.
  if (name == "content-type") {
    contentType_ = value;
  } else if (name == "grpc-timeout") {
    timeout_ = value;
  } else if (name == "grpc-encoding") {
    encoding_ = value;
  } else if (name == "te" || name == "grpc-accept-encoding") {
    // HTTP/2 allows only "te: trailers"; nghttp2 has checked it.
  } else {
    // Every other field goes to the handler's metadata in arrival order, its value passed through
    // MetadataValue.
    metadata_.emplace_back(name, MetadataValue(name, value));
  }
}

// Checks run in order: HTTP method, content type, grpc-timeout, then the method path; each refusal
// marks the call finished and answers trailers-only, so no handler is started and later data is
// only consumed.
void ServerCall::onHeadersDone() {
  RefusalCounters& refusals = *conn_->listener_.refusals;
  if (httpMethod_ != "POST") {
    RefusalCounters::Add(refusals.badRequests);
    state_ = State::kFinished;
    // Refusals of the HTTP method and the content type carry HTTP status 405 and 415; the later
    // ones answer with 200 and carry the gRPC status alone.
    submitTrailersOnly({kUnimplemented, fmt::format("method {} is not allowed", httpMethod_)}, {},
                       405);
    return;
  }
  if (!IsGrpcContentType(contentType_)) {
    RefusalCounters::Add(refusals.badRequests);
    state_ = State::kFinished;
    submitTrailersOnly(
        {kInternal, fmt::format("content type \"{}\" is not a gRPC request", contentType_)}, {},
        415);
    return;
  }
  if (!timeout_.empty()) {
    std::optional<std::chrono::nanoseconds> timeout = ParseTimeout(timeout_);
    if (!timeout) {
      RefusalCounters::Add(refusals.badRequests);
      state_ = State::kFinished;
      submitTrailersOnly({kInternal, fmt::format("malformed grpc-timeout \"{}\"", timeout_)}, {});
      return;
    }
    // DeadlineAfter may give time_point::max(), which means no timer is set.
    deadline_ = DeadlineAfter(Clock::now(), *timeout);
    if (deadline_ != Clock::time_point::max()) {
      deadlineTimer_ = std::make_unique<asio::steady_timer>(loop_->Context(), deadline_);
      // The timer holds only a weak pointer, so it does not keep the call alive; a cancelled wait
      // arrives with an error code and is ignored.
      deadlineTimer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto call = weak.lock()) call->onDeadline();
      });
    }
  }
  const MethodTable& methods = *conn_->listener_.methods;
  auto it = methods.find(path_);
  if (it == methods.end()) {
    RefusalCounters::Add(refusals.unknownMethods);
    state_ = State::kFinished;
    submitTrailersOnly({kUnimplemented, fmt::format("unknown method {}", path_)}, {});
    return;
  }
  // A streaming handler starts at once and reads as messages come; a single-request handler waits
  // for the end of input in onInputEnd.
  method_ = &it->second;
  if (method_->requests == Requests::kStream) dispatch();
}

void ServerCall::dispatch() {
  // The single request moves out to the handler; streaming methods get an empty string.
  std::string request = request_ ? std::move(*request_) : std::string();
  request_.reset();
  method_->handler(shared_from_this(), std::move(request));
}

// The connection window is given back for every chunk at once; the stream window is given back now
// or held in owedWindow_, which is how a slow reader pushes back on the peer.
void ServerCall::onData(const uint8_t* data, size_t len) {
  nghttp2_session* session = conn_->session_;
  nghttp2_session_consume_connection(session, len);
  // Data for a refused, unknown or ended call is dropped, but its stream window is still returned
  // so the peer is not stalled.
  if (state_ != State::kLive || !method_) {
    nghttp2_session_consume_stream(session, id_, len);
    return;
  }
  RefusalCounters& refusals = *conn_->listener_.refusals;
  arrived_.clear();
  const auto outcome =
      reader_.Feed(std::string_view(reinterpret_cast<const char*>(data), len), &arrived_);
  // The call fails with RESOURCE_EXHAUSTED and the chunk's stream window is returned, since the
  // rest of the message will not be read.
  if (outcome == MessageReader::Outcome::kTooLarge) {
    nghttp2_session_consume_stream(session, id_, len);
    RefusalCounters::Add(refusals.messagesTooLarge);
    fail({kResourceExhausted,
          fmt::format("received message larger than max ({} vs. {})", reader_.announcedBytes(),
                      conn_->listener_.options.maxMessageBytes)});
    return;
  }
  // Only uncompressed messages are taken, matching the grpc-accept-encoding identity sent with the
  // answer headers.
  for (Message& m : arrived_) {
    if (m.compressed) {
      nghttp2_session_consume_stream(session, id_, len);
      RefusalCounters::Add(refusals.compressedMessages);
      if (encoding_.empty() || encoding_ == "identity") {
        fail({kInternal, "compressed message without grpc-encoding"});
      } else {
        fail({kUnimplemented, fmt::format("grpc-encoding {} is not supported", encoding_)});
      }
      return;
    }
    if (method_->requests == Requests::kOne) {
      // A second message for a single-request method fails the call instead of replacing the
      // first.
      if (request_) {
        nghttp2_session_consume_stream(session, id_, len);
        fail({kInternal, "more than one request message for a single-request method"});
        return;
      }
      request_ = std::move(m.bytes);
    } else {
      inbox_.push_back(std::move(m.bytes));
    }
  }
  arrived_.clear();
  if (method_->requests == Requests::kStream) deliver();
  // A single request is bounded by the maximum message; a reader that lags holds the
  // peer back by its stream window.
  if (method_->requests == Requests::kOne || inboxHead_ == inbox_.size()) {
    giveBackWindow(len);
  } else {
    owedWindow_ += len;
  }
}

// Passing 0 only returns what is owed; after onClosed the session may be gone, so nothing is
// consumed then.
void ServerCall::giveBackWindow(size_t bytes) {
  bytes += owedWindow_;
  owedWindow_ = 0;
  if (bytes > 0 && attached_) nghttp2_session_consume_stream(conn_->session_, id_, bytes);
}

// inputEnded_ is set even for refused calls so a later Read sees the end of input.
void ServerCall::onInputEnd() {
  inputEnded_ = true;
  if (state_ != State::kLive || !method_) return;
  // Input that stops in the middle of a message fails the call instead of delivering a partial
  // message.
  if (reader_.InMessage()) {
    fail({kInternal, "request ended inside a message"});
    return;
  }
  if (method_->requests == Requests::kStream) {
    deliver();
  } else if (!request_) {
    fail({kInternal, "no request message for a single-request method"});
  } else {
    dispatch();
  }
}

// Hands one waiting message to the pending Read; with none, it ends the Read with nullopt once the
// call is no longer live or input has ended, and otherwise keeps it waiting for onData, onInputEnd
// or a cancel.
void ServerCall::deliver() {
  if (!pendingRead_) return;
  if (state_ == State::kLive && inboxHead_ < inbox_.size()) {
    std::string message = std::move(inbox_[inboxHead_++]);
    // The drained inbox is reset and any owed stream window goes back; a flush is scheduled
    // because deliver may run from read(), outside any session callback.
    if (inboxHead_ == inbox_.size()) {
      inbox_.clear();
      inboxHead_ = 0;
      if (owedWindow_ > 0) {
        giveBackWindow(0);
        conn_->scheduleFlush();
      }
    }
    // The slot is emptied before the callback runs, so the callback sees no Read pending.
    ReadDone done = std::move(pendingRead_);
    pendingRead_ = nullptr;
    done(std::move(message));
  } else if (state_ != State::kLive || inputEnded_) {
    ReadDone done = std::move(pendingRead_);
    pendingRead_ = nullptr;
    done(std::nullopt);
  }
}

// Runs once per call, from the stream-close callback or from Connection::close; a live call gets
// its cancel, queued writes fail and unread messages are dropped.
void ServerCall::onClosed() {
  if (!attached_) return;
  cancel();
  attached_ = false;
  deadlineTimer_.reset();
  clearOutbox();
  inbox_.clear();
  inboxHead_ = 0;
}

void ServerCall::onDeadline() {
  // The timer may fire after the call has finished or detached; then there is nothing to cut.
  if (!attached_ || state_ != State::kLive) return;
  fail({kDeadlineExceeded, "deadline exceeded"});
}

void ServerCall::fail(Status status) {
  // The handler hears of the cancel before the peer is sent its status.
  cancel();
  endWith(std::move(status));
}

void ServerCall::cancel() {
  // Only a live call can be cancelled; after a Finish or an earlier cancel this does nothing.
  if (state_ != State::kLive) return;
  state_ = State::kCancelled;
  std::function<void()> callback = std::move(onCancel_);
  onCancel_ = nullptr;
  // The handler learns of the cancel before a pending read fails for it, so that it
  // never takes the failed read for the end of the peer's input.
  if (callback) callback();
  deliver();
}

void ServerCall::endWith(Status status) {
  // Once trailers are queued or the stream reset, the stream's end is already decided.
  if (!attached_ || trailersQueued_ || resetSent_) return;
  if (!headersSent_) {
    submitTrailersOnly(status, {});
  } else if (outboxHead_ < outbox_.size() && outbox_[outboxHead_].sent > 0) {
    reset(NGHTTP2_CANCEL);
    return;
  } else {
    // Unstarted messages are dropped with done(false) and the status follows as trailers, with the
    // handler's trailers discarded.
    clearOutbox();
    finishing_ = true;
    status_ = std::move(status);
    trailers_.clear();
    resumeAnswer();
  }
  conn_->scheduleFlush();
}

void ServerCall::reset(uint32_t errorCode) {
  // Only one RST_STREAM per stream, and none once the session no longer knows the stream.
  if (!attached_ || resetSent_) return;
  resetSent_ = true;
  clearOutbox();
  nghttp2_submit_rst_stream(conn_->session_, NGHTTP2_FLAG_NONE, id_, errorCode);
  conn_->scheduleFlush();
}

// Only entries from outboxHead_ on are failed; earlier ones have already reported true.
void ServerCall::clearOutbox() {
  // Writes that never went out fail, after the cancel (if any) has been heard.
  for (size_t i = outboxHead_; i < outbox_.size(); ++i) {
    if (WriteDone done = std::move(outbox_[i].done)) {
      loop_->Post([done = std::move(done)] { done(false); });
    }
  }
  outbox_.clear();
  // Releases the vector's memory, since a stream that failed may have held many large messages.
  outbox_.shrink_to_fit();
  outboxHead_ = 0;
  // The connection's total drops by exactly the bytes this stream still held unsent.
  conn_->buffered_ -= outboxBytes_;
  outboxBytes_ = 0;
}

// Sends :status 200, the gRPC content type and the accepted encoding, followed by the handler's
// initial metadata; the answer body is left open for readAnswer to fill.
void ServerCall::submitHeaders() {
  std::vector<std::string> storage;
  AppendWireMetadata(initialMetadata_, &storage);
  initialMetadata_.clear();
  std::vector<nghttp2_nv> nva = {headerField(":status", "200"),
                                 headerField("content-type", "application/grpc"),
                                 headerField("grpc-accept-encoding", "identity")};
  // storage holds names and values alternately; the bound stops at the last full pair.
  for (size_t i = 0; i + 1 < storage.size(); i += 2) {
    nva.push_back(headerField(storage[i], storage[i + 1]));
  }
  nghttp2_data_provider provider{};
  // nghttp2 keeps this pointer as the stream's data source and calls readAnswer through it
  // whenever it can send DATA.
  provider.source.ptr = this;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
    return static_cast<ServerCall*>(source->ptr)->readAnswer(buf, length, flags);
  };
  nghttp2_submit_response(conn_->session_, id_, nva.data(), nva.size(), &provider);
  headersSent_ = true;
}

// grpc-status is the code in decimal, e.g. kNotFound gives "5"; grpc-message is added only when
// the message is not empty, percent-encoded; the trailers follow.
void ServerCall::trailerFields(const Status& status, const Metadata& trailers,
                               std::vector<std::string>* storage) const {
  storage->push_back("grpc-status");
  storage->push_back(std::to_string(status.code));
  if (!status.message.empty()) {
    storage->push_back("grpc-message");
    storage->push_back(PercentEncode(status.message));
  }
  AppendWireMetadata(trailers, storage);
}

// A single HEADERS frame carries the HTTP status, content type and gRPC status; with no data
// provider nghttp2 ends the stream with it.
void ServerCall::submitTrailersOnly(const Status& status, const Metadata& trailers,
                                    int httpStatus) {
  std::vector<std::string> storage;
  trailerFields(status, trailers, &storage);
  const std::string code = std::to_string(httpStatus);
  std::vector<nghttp2_nv> nva = {headerField(":status", code),
                                 headerField("content-type", "application/grpc")};
  for (size_t i = 0; i + 1 < storage.size(); i += 2) {
    nva.push_back(headerField(storage[i], storage[i + 1]));
  }
  nghttp2_submit_response(conn_->session_, id_, nva.data(), nva.size(), nullptr);
  // Both flags are set, so later writes, finishes and endWith see the answer as complete.
  headersSent_ = true;
  trailersQueued_ = true;
}

// Wakes a data source that nghttp2 deferred; when it is not deferred, nghttp2 will ask for data
// anyway.
void ServerCall::resumeAnswer() {
  if (!answerDeferred_) return;
  answerDeferred_ = false;
  nghttp2_session_resume_data(conn_->session_, id_);
}

// Copies queued messages into nghttp2's buffer, prefix first and then body pieces, up to length
// bytes; a message may be split across several calls, with Outgoing remembering where it stopped.
ssize_t ServerCall::readAnswer(uint8_t* buf, size_t length, uint32_t* flags) {
  size_t n = 0;
  while (n < length && outboxHead_ < outbox_.size()) {
    Outgoing& o = outbox_[outboxHead_];
    if (o.sent < kMessagePrefixBytes) {
      const size_t k = std::min(kMessagePrefixBytes - o.sent, length - n);
      std::memcpy(buf + n, o.prefix.data() + o.sent, k);
      o.sent += k;
      n += k;
    }
    const std::vector<WireMessage::Piece>& pieces = o.body.Pieces();
    while (n < length && o.piece < pieces.size()) {
      const std::string_view bytes = pieces[o.piece].bytes();
      const size_t k = std::min(bytes.size() - o.pieceSent, length - n);
      std::memcpy(buf + n, bytes.data() + o.pieceSent, k);
      o.pieceSent += k;
      o.sent += k;
      n += k;
      if (o.pieceSent == bytes.size()) {
        ++o.piece;
        o.pieceSent = 0;
      }
    }
    // A message is complete when prefix and body are all out, e.g. with a 100-byte body once sent
    // reaches the prefix size plus 100; its write then reports true through the loop.
    if (o.sent == kMessagePrefixBytes + o.body.Size()) {
      // The body's pieces are released as soon as the message is out instead of waiting for the
      // outbox to be cleared.
      o.body = WireMessage();
      if (WriteDone done = std::move(o.done)) {
        loop_->Post([done = std::move(done)] { done(true); });
      }
      ++outboxHead_;
    }
  }
  // One count of sent bytes lowers the stream's and the connection's buffered totals and raises
  // the progress counter cutIfStalled watches.
  outboxBytes_ -= n;
  conn_->buffered_ -= n;
  answeredBytes_ += n;
  if (outboxHead_ == outbox_.size()) {
    outbox_.clear();
    outboxHead_ = 0;
    // With a Finish pending and the outbox empty, the body ends without END_STREAM and the trailer
    // HEADERS submitted here carries it instead.
    if (finishing_) {
      std::vector<std::string> storage;
      trailerFields(status_, trailers_, &storage);
      std::vector<nghttp2_nv> nva;
      for (size_t i = 0; i + 1 < storage.size(); i += 2) {
        nva.push_back(headerField(storage[i], storage[i + 1]));
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_submit_trailer(conn_->session_, id_, nva.data(), nva.size());
      finishing_ = false;
      trailersQueued_ = true;
      return static_cast<ssize_t>(n);
    }
    // Nothing to send and no Finish yet: nghttp2 stops asking until write, finish or endWith calls
    // resumeAnswer.
    if (n == 0) {
      answerDeferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

void ServerCall::cutIfStalled() {
  // Only an answer that is over for the handler but still unsent is cut; a live call may still be
  // working.
  if (!attached_ || state_ == State::kLive || trailersQueued_ || resetSent_) return;
  if (answeredBytes_ != answeredAtMark_) return;
  nghttp2_session* session = conn_->session_;
  // Either closed window means the peer is holding the answer back; with both open the answer is
  // only waiting its turn.
  if (nghttp2_session_get_stream_remote_window_size(session, id_) > 0 &&
      nghttp2_session_get_remote_window_size(session) > 0) {
    return;
  }
  utilz::Logd(kTag, "stream {} of {} reset at the stop: its peer does not read the answer", id_,
              *peerAddress_);
  reset(NGHTTP2_CANCEL);
}

void ServerCall::read(ReadDone done) {
  // Single-request methods and calls that have ended get the end of input at once; this runs
  // inside posted work, so still not inside Read.
  if (state_ != State::kLive || !method_ || method_->requests == Requests::kOne) {
    done(std::nullopt);
    return;
  }
  pendingRead_ = std::move(done);
  deliver();
}

void ServerCall::sendInitialMetadata(Metadata metadata) {
  // Headers go out once: not after the first Write or a Finish has sent them, and not for a call
  // that has ended.
  if (state_ != State::kLive || headersSent_) return;
  initialMetadata_ = std::move(metadata);
  submitHeaders();
  conn_->scheduleFlush();
}

// Checks come in order: an ended call fails the write; an oversized message fails the whole call;
// a message that would overrun the stream's or the connection's buffer bound resets the stream.
void ServerCall::write(WireMessage message, WriteDone done) {
  if (state_ != State::kLive) {
    done(false);
    return;
  }
  const ListenOptions& options = conn_->listener_.options;
  RefusalCounters& refusals = *conn_->listener_.refusals;
  if (message.Size() > options.maxMessageBytes) {
    RefusalCounters::Add(refusals.messagesTooLarge);
    fail({kResourceExhausted, fmt::format("sent message larger than max ({} vs. {})",
                                          message.Size(), options.maxMessageBytes)});
    done(false);
    return;
  }
  const size_t framed = kMessagePrefixBytes + message.Size();
  // Both bounds count the framed size, e.g. with a 1048576-byte stream bound and 900000 bytes
  // waiting, a 200000-byte message is refused.
  const bool streamFull = outboxBytes_ + framed > options.streamBufferBytes;
  if (streamFull || conn_->buffered_ + framed > options.connectionBufferBytes) {
    RefusalCounters::Add(refusals.streamBuffersFull);
    utilz::Logd(kTag, "stream {} of {} reset: {} bytes wait for a peer that does not read", id_,
                *peerAddress_, streamFull ? outboxBytes_ : conn_->buffered_);
    cancel();
    // The stream is reset with ENHANCE_YOUR_CALM after the handler hears the cancel.
    reset(NGHTTP2_ENHANCE_YOUR_CALM);
    done(false);
    return;
  }
  // The answer headers must precede the first message.
  if (!headersSent_) submitHeaders();
  outbox_.push_back({.prefix = MessagePrefix(static_cast<uint32_t>(message.Size())),
                     .body = std::move(message),
                     .done = std::move(done)});
  outboxBytes_ += framed;
  conn_->buffered_ += framed;
  resumeAnswer();
  conn_->scheduleFlush();
}

void ServerCall::finish(Status status, Metadata trailers) {
  // Only the first Finish of a live call counts; after a cancel it does nothing.
  if (state_ != State::kLive) return;
  state_ = State::kFinished;
  // Dropping the callback is what keeps OnCancel from ever running after a Finish; deliver then
  // ends a pending Read with nullopt, since the call is no longer live.
  onCancel_ = nullptr;
  deliver();
  // Without headers sent the whole answer is trailers-only; otherwise the trailers wait until
  // readAnswer has sent every queued message.
  if (!headersSent_) {
    submitTrailersOnly(status, trailers);
  } else {
    finishing_ = true;
    status_ = std::move(status);
    trailers_ = std::move(trailers);
    resumeAnswer();
  }
  conn_->scheduleFlush();
}

void ServerCall::onCancel(std::function<void()> callback) {
  // After a cancel the callback runs at once; after a Finish it is dropped.
  if (state_ == State::kCancelled) {
    callback();
  } else if (state_ == State::kLive) {
    onCancel_ = std::move(callback);
  }
}

// ---------------------------------------------------------------------------------------
// Session callbacks

struct SessionCallbacks {
  // nghttp2 gets the Connection as its user pointer and each stream's ServerCall as raw stream
  // user data; the Connection's streams_ holds the owning reference.
  static Connection* conn(void* user) { return static_cast<Connection*>(user); }
  static ServerCall* call(nghttp2_session* session, int32_t id) {
    return static_cast<ServerCall*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only a request's first HEADERS opens a call; trailing headers from the client do not.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      conn(user)->openStream(frame->hd.stream_id);
    }
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ServerCall* c = call(session, frame->hd.stream_id);
    // Streams without a call, such as those refused during a flood, are skipped.
    if (!c) return 0;
    // Over the limit the stream is reset with ENHANCE_YOUR_CALM and the callback failure tells
    // nghttp2 to drop the rest of the stream's header block.
    if (!c->countHeader(nameLen + valueLen + 32)) {
      RefusalCounters::Add(conn(user)->listener_.refusals->headerListTooLarge);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // Trailing headers are counted against the limit but otherwise ignored.
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->onHeader(std::string_view(reinterpret_cast<const char*>(name), nameLen),
                  std::string_view(reinterpret_cast<const char*>(value), valueLen));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // The peer's first SETTINGS completes the preface and starts serving.
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) conn(user)->prefaceDone();
        break;
      case NGHTTP2_PING:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          conn(user)->peerPinged();
        } else if (std::memcmp(frame->ping.opaque_data, kKeepalivePing,
                               sizeof kKeepalivePing) == 0) {
          conn(user)->keepaliveAnswered();
        } else if (std::memcmp(frame->ping.opaque_data, kDrainPing, sizeof kDrainPing) == 0 &&
                   conn(user)->phase_ == Connection::Phase::kDraining) {
          conn(user)->finalGoaway();
        }
        break;
      // Each peer reset costs a token; once they run out the flood is noted here and acted on by
      // received after the bytes have been processed.
      case NGHTTP2_RST_STREAM:
        if (!conn(user)->takeResetToken() && conn(user)->flood_ == Connection::Flood::kNone) {
          conn(user)->flood_ = Connection::Flood::kResets;
        }
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (ServerCall* c = call(session, frame->hd.stream_id)) {
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            c->onHeadersDone();
          }
          // END_STREAM can come on the HEADERS frame itself, for a request with no body.
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c->onInputEnd();
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void*) {
    if (ServerCall* c = call(session, id)) {
      c->onData(data, len);
    } else {
      // Data for a stream without a call is consumed so its window is not lost.
      nghttp2_session_consume(session, id, len);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
    if (call(session, id)) conn(user)->closeStream(id);
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        // A GOAWAY with an error counts as one protocol error for the connection.
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) conn(user)->countProtocolError();
        break;
      case NGHTTP2_RST_STREAM:
        if (frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) {
          RefusalCounters::Add(conn(user)->listener_.refusals->refusedStreams);
        }
        break;
      // Sending DATA or HEADERS clears the peer's ping strikes, so pings between answers are not
      // held against it.
      case NGHTTP2_DATA:
        conn(user)->resetPingPolicy();
        break;
      case NGHTTP2_HEADERS:
        conn(user)->resetPingPolicy();
        // The answer is complete while the peer is still sending: tell it to stop.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            !nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id)) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                    NGHTTP2_NO_ERROR);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static nghttp2_session_callbacks* get() {
    // Built once on first use and shared by every session; it is never freed.
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
      return cb;
    }();
    return callbacks;
  }
};

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<EventLoop> loop, asio::ip::tcp::socket socket,
                       const ListenerContext& listener, Closed closed)
    : loop_(std::move(loop)),
      socket_(std::move(socket)),
      timer_(loop_->Context()),
      listener_(listener),
      closed_(std::move(closed)),
      peerAddress_(std::make_shared<const std::string>("unknown")),
      peerCertificate_(std::make_shared<const PeerCertificate>()),
      resetTokens_(static_cast<double>(listener.options.resetBurst)),
      resetsCounted_(Clock::now()),
      keepaliveTimer_(loop_->Context()),
      lastRead_(Clock::now()) {}

// An in-memory connection has no socket I/O: input comes through Feed and output goes to the sink.
Connection::Connection(std::shared_ptr<EventLoop> loop, const ListenerContext& listener,
                       Sink sink, Closed closed)
    : loop_(std::move(loop)),
      socket_(loop_->Context()),
      timer_(loop_->Context()),
      listener_(listener),
      closed_(std::move(closed)),
      inMemory_(true),
      sink_(std::move(sink)),
      peerAddress_(std::make_shared<const std::string>("memory")),
      peerCertificate_(std::make_shared<const PeerCertificate>()),
      resetTokens_(static_cast<double>(listener.options.resetBurst)),
      resetsCounted_(Clock::now()),
      keepaliveTimer_(loop_->Context()),
      lastRead_(Clock::now()) {}

Connection::~Connection() {
  // The session exists only once startSession succeeded.
  if (session_) nghttp2_session_del(session_);
}

void Connection::Start() {
  // The handshake timer also bounds the HTTP/2 preface; an in-memory connection has no TLS, so it
  // starts the session at once.
  if (inMemory_) {
    armTimer(listener_.options.handshakeTimeout);
    startSession();
    return;
  }
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Non-blocking, since ioRead and ioWrite call recv and send directly and rely on EAGAIN.
  socket_.native_non_blocking(true, ec);
  const asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  peerAddress_ = std::make_shared<const std::string>(ec ? "unknown" : formatPeer(peer));
  armTimer(listener_.options.handshakeTimeout);
  if (!listener_.tls) {
    startSession();
    return;
  }
  ssl_ = NewServerSsl(listener_.tls, socket_.native_handle());
  if (!ssl_) {
    close();
    return;
  }
  handshake();
}

// Resumed from onReadable or onWritable until OpenSSL finishes or fails; a failure is counted and
// closes the connection.
void Connection::handshake() {
  ERR_clear_error();
  const int rv = SSL_do_handshake(ssl_.get());
  if (rv == 1) {
    // The certificate and its digest are taken once here, so every call on the connection shares
    // them.
    if (std::string pem = PeerCertificatePEM(ssl_.get()); !pem.empty()) {
      peerCertificate_ = std::make_shared<const PeerCertificate>(
          PeerCertificate{std::move(pem), PeerCertificateSHA256(ssl_.get())});
    }
    // The preface gets a fresh handshake timeout of its own.
    armTimer(listener_.options.handshakeTimeout);
    startSession();
    return;
  }
  switch (SSL_get_error(ssl_.get(), rv)) {
    case SSL_ERROR_WANT_READ:
      waitReadable();
      return;
    case SSL_ERROR_WANT_WRITE:
      waitWritable();
      return;
    default:
      CountHandshakeFailure(ssl_.get(), SSL_get_error(ssl_.get(), rv), *listener_.refusals,
                            *peerAddress_);
      close();
  }
}

// Creates the server session with this connection's limits, sends SETTINGS and starts reading;
// failure to create the session closes the connection.
void Connection::startSession() {
  const ListenOptions& o = listener_.options;
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Flow control follows what the handlers read (see ServerCall::onData).
  nghttp2_option_set_no_auto_window_update(option, 1);
  // nghttp2 keeps no state for streams once closed.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_max_settings(option, o.maxSettings);
  nghttp2_option_set_max_continuations(option, o.maxContinuations);
  // nghttp2 applies the same burst and rate as takeResetToken.
  nghttp2_option_set_stream_reset_rate_limit(option, o.resetBurst, o.resetRatePerSecond);
  // gRPC clients send metadata values as given, blanks at either end included; the
  // handlers trim what they read.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, SessionCallbacks::get(), this, option);
  nghttp2_option_del(option);
  if (rv != 0) {
    session_ = nullptr;
    close();
    return;
  }
  // The peer is told the stream and header-list bounds the code also enforces itself.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.maxHeaderListBytes},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The phase stays kPreface until the peer's SETTINGS arrive.
  phase_ = Phase::kPreface;
  flush();
  // Bytes that came with the end of the TLS handshake may already wait in OpenSSL.
  if (ssl_) {
    onReadable();
  } else {
    waitReadable();
  }
}

void Connection::waitReadable() {
  // One wait at a time; in-memory connections never wait, since Feed drives them.
  if (inMemory_ || readWaiting_ || phase_ == Phase::kClosed) return;
  readWaiting_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](std::error_code ec) {
                       self->readWaiting_ = false;
                       if (!ec) self->onReadable();
                     });
}

void Connection::waitWritable() {
  if (writeWaiting_ || phase_ == Phase::kClosed) return;
  writeWaiting_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_write,
                     [self = shared_from_this()](std::error_code ec) {
                       self->writeWaiting_ = false;
                       if (!ec) self->onWritable();
                     });
}

// Maps the outcome to Io: bytes read, would block, or the end (peer closed or error); TLS goes
// through OpenSSL and sslResult.
Connection::IoResult Connection::ioRead(char* buf, size_t len) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, len, 0);
      if (n > 0) return {Io::kDone, static_cast<size_t>(n)};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Io::kWantRead};
      // recv returning 0 is the peer's orderly close, which ends the connection like an error
      // does.
      return {Io::kEnd};
    }
  }
  ERR_clear_error();
  size_t n = 0;
  const int rv = SSL_read_ex(ssl_.get(), buf, len, &n);
  return sslResult(rv, n);
}

Connection::IoResult Connection::ioWrite(const char* buf, size_t len) {
  // The sink takes every byte at once; without a sink the bytes are dropped but still count as
  // written.
  if (inMemory_) {
    if (sink_) sink_(std::string_view(buf, len));
    return {Io::kDone, len};
  }
  if (!ssl_) {
    for (;;) {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
      const ssize_t n = ::send(socket_.native_handle(), buf, len, MSG_NOSIGNAL);
      if (n >= 0) return {Io::kDone, static_cast<size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWantWrite};
      return {Io::kEnd};
    }
  }
  ERR_clear_error();
  size_t n = 0;
  const int rv = SSL_write_ex(ssl_.get(), buf, len, &n);
  return sslResult(rv, n);
}

// OpenSSL may need the socket readable to write or writable to read; the caller waits for
// whichever it names.
Connection::IoResult Connection::sslResult(int rv, size_t bytes) {
  if (rv == 1) return {Io::kDone, bytes};
  switch (SSL_get_error(ssl_.get(), rv)) {
    case SSL_ERROR_WANT_READ:
      return {Io::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return {Io::kWantWrite};
    default:
      ERR_clear_error();
      return {Io::kEnd};
  }
}

// Reads up to kReadsPerTurn chunks, handing each to the session, then yields to the loop; a write
// that waited for readability is retried first.
void Connection::onReadable() {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kHandshake) {
    handshake();
    return;
  }
  if (writeWantsRead_) {
    writeWantsRead_ = false;
    flush();
    if (phase_ == Phase::kClosed) return;
  }
  // The read buffer belongs to the loop and is reused; received hands it to nghttp2 before
  // returning, so nothing keeps a pointer into it.
  std::string& buf = loop_->ReadBuffer();
  buf.resize(kReadChunk);
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const IoResult r = ioRead(buf.data(), buf.size());
    switch (r.status) {
      case Io::kDone:
        if (!received(buf.data(), r.bytes)) return;
        continue;
      case Io::kWantRead:
        waitReadable();
        flush();
        return;
      case Io::kWantWrite:
        // OpenSSL needs the socket writable before it can go on reading; onWritable resumes the
        // read.
        readWantsWrite_ = true;
        waitWritable();
        flush();
        return;
      case Io::kEnd:
        close();
        return;
    }
  }
  // More may wait, in the socket or in OpenSSL: come back after the other connections.
  loop_->Post([self = shared_from_this()] { self->onReadable(); });
  flush();
}

// Runs nghttp2 over the bytes, which calls the session callbacks; a parse error or a flood they
// noted ends the connection and returns false.
bool Connection::received(const char* data, size_t len) {
  // The keepalive timer measures quiet from this time.
  lastRead_ = Clock::now();
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), len);
  if (rv < 0) {
    sessionFailed(rv);
    return false;
  }
  switch (flood_) {
    case Flood::kNone:
      return true;
    case Flood::kResets:
      countProtocolError();
      utilz::Logd(kTag, "connection from {} closed: stream resets over the budget",
                  *peerAddress_);
      // terminate_session queues a GOAWAY with ENHANCE_YOUR_CALM.
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      break;
    case Flood::kPings:
      RefusalCounters::Add(listener_.refusals->tooManyPings);
      utilz::Logd(kTag, "connection from {} closed: too many pings", *peerAddress_);
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_ENHANCE_YOUR_CALM,
                            reinterpret_cast<const uint8_t*>(kTooManyPings.data()),
                            kTooManyPings.size());
      break;
  }
  // The GOAWAY goes out if the socket takes it now; the connection closes either way.
  flush();
  close();
  return false;
}

void Connection::Feed(std::string_view bytes) {
  if (!inMemory_ || !session_ || phase_ == Phase::kClosed) return;
  // Output caused by the fed bytes goes to the sink at once.
  if (received(bytes.data(), bytes.size())) flush();
}

// Writability resumes whichever operation waited for it: the handshake, a read that OpenSSL
// stalled, or the flush.
void Connection::onWritable() {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kHandshake) {
    handshake();
  } else if (readWantsWrite_) {
    readWantsWrite_ = false;
    onReadable();
  } else {
    flush();
  }
}

// Many writes in one loop turn cost a single posted flush.
void Connection::scheduleFlush() {
  if (flushPosted_ || phase_ == Phase::kClosed) return;
  flushPosted_ = true;
  loop_->Post([self = shared_from_this()] { self->flush(); });
}

// Writes leftover bytes first, then gathers nghttp2 output in chunks and writes them until the
// session has nothing more; a blocked write keeps the rest in pending_ and waits.
void Connection::flush() {
  flushPosted_ = false;
  // While waiting for the socket the flush does nothing; the wait's handler flushes again.
  if (phase_ == Phase::kClosed || !session_ || writeWaiting_ || writeWantsRead_) return;
  for (;;) {
    if (!pending_.empty()) {
      const IoResult r = ioWrite(pending_.data(), pending_.size());
      if (r.status != Io::kDone) {
        blockedWrite(r);
        return;
      }
      pending_.erase(0, r.bytes);
      // Swapping with an empty string releases the memory that erase keeps.
      if (pending_.empty()) std::string().swap(pending_);
      continue;
    }
    std::string& out = loop_->WriteBuffer();
    out.clear();
    while (out.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        out.clear();
        utilz::Logd(kTag, "HTTP/2 session with {} failed: {}", *peerAddress_,
                    nghttp2_strerror(static_cast<int>(n)));
        close();
        return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) break;
    size_t at = 0;
    while (at < out.size()) {
      const IoResult r = ioWrite(out.data() + at, out.size() - at);
      if (r.status != Io::kDone) {
        // The unwritten tail is copied out because the write buffer is the loop's and is reused by
        // other connections.
        pending_.assign(out, at);
        out.clear();
        blockedWrite(r);
        return;
      }
      at += r.bytes;
    }
    out.clear();
  }
  // A session that wants neither to read nor to write, such as after a GOAWAY once its streams are
  // done, closes the connection.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
}

// A write blocked on readability sets writeWantsRead_ so the next onReadable retries the flush
// before reading.
void Connection::blockedWrite(const IoResult& r) {
  switch (r.status) {
    case Io::kWantWrite:
      waitWritable();
      break;
    case Io::kWantRead:
      writeWantsRead_ = true;
      waitReadable();
      break;
    default:
      close();
  }
}

// The session refused the peer's bytes; it is counted as a protocol error, logged, and the
// connection closes after one last flush.
void Connection::sessionFailed(long rv) {
  countProtocolError();
  utilz::Logd(kTag, "HTTP/2 from {} refused: {}", *peerAddress_,
              nghttp2_strerror(static_cast<int>(rv)));
  // A flood stops the session without a GOAWAY of its own: say why.
  if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || rv == NGHTTP2_ERR_FLOODED) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  // Whatever the session still has to say (a GOAWAY) goes out if the socket takes it.
  flush();
  close();
}

void Connection::countProtocolError() {
  // At most one protocol error is counted per connection, whichever path finds it first.
  if (protocolErrorCounted_) return;
  protocolErrorCounted_ = true;
  RefusalCounters::Add(listener_.refusals->protocolErrors);
}

// A token bucket refilled by time: with resetBurst 10 and resetResetRatePerSecond 2, ten quick
// resets empty it and half a second later one token is back; the bucket never holds more than
// resetBurst.
bool Connection::takeResetToken() {
  const ListenOptions& o = listener_.options;
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - resetsCounted_).count();
  resetsCounted_ = now;
  resetTokens_ = std::min(static_cast<double>(o.resetBurst),
                          resetTokens_ + seconds * static_cast<double>(o.resetRatePerSecond));
  if (resetTokens_ < 1) return false;
  resetTokens_ -= 1;
  return true;
}

// One timer serves every phase; expires_after cancels the earlier wait, whose handler then sees an
// error and does nothing.
void Connection::armTimer(std::chrono::milliseconds after) {
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->onTimer();
  });
}

// The same timer means something different in each phase: the handshake or preface ran late, the
// connection sat idle, the drain PING went unanswered, or stalled answers are due for another
// look.
void Connection::onTimer() {
  switch (phase_) {
    case Phase::kHandshake:
    case Phase::kPreface:
      RefusalCounters::Add(listener_.refusals->handshakeTimeouts);
      utilz::Logd(kTag, "connection from {} closed: no {} in time", *peerAddress_,
                  phase_ == Phase::kHandshake ? "TLS handshake" : "HTTP/2 preface");
      close();
      break;
    case Phase::kServing:
      // A connection with streams is never idle; closeStream re-arms the timer when the last
      // stream goes.
      if (!streams_.empty()) break;
      RefusalCounters::Add(listener_.refusals->idleTimeouts);
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      // In kClosing the flush closes the connection once the session has nothing more to do.
      phase_ = Phase::kClosing;
      flush();
      break;
    case Phase::kDraining:
      finalGoaway();
      flush();
      break;
    case Phase::kClosing:
      // Only a stop keeps checking for stalled answers; an idle close needs none.
      if (stopping_) {
        cutStalledAnswers();
        flush();
      }
      break;
    case Phase::kClosed:
      break;
  }
}

void Connection::armIdle() { armTimer(listener_.options.idleTimeout); }

void Connection::prefaceDone() {
  if (phase_ != Phase::kPreface) return;
  phase_ = Phase::kServing;
  armIdle();
  // Keepalive runs only with a positive keepaliveTime.
  if (listener_.options.keepaliveTime.count() > 0) armKeepalive(listener_.options.keepaliveTime);
}

void Connection::armKeepalive(Clock::duration after) {
  keepaliveTimer_.expires_after(after);
  keepaliveTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->onKeepalive();
  });
}

// Sends a PING only after keepaliveTime without reading anything; e.g. with 60 s and the last read
// 45 s ago it sleeps 15 s more; an unanswered PING closes the connection after keepaliveTimeout.
void Connection::onKeepalive() {
  if (phase_ == Phase::kClosed) return;
  const ListenOptions& o = listener_.options;
  if (keepalivePingOut_) {
    RefusalCounters::Add(listener_.refusals->keepaliveTimeouts);
    utilz::Logd(kTag, "connection from {} closed: keepalive PING not answered in {} ms",
                *peerAddress_, o.keepaliveTimeout.count());
    close();
    return;
  }
  const Clock::duration quiet = Clock::now() - lastRead_;
  if (quiet < o.keepaliveTime) {
    armKeepalive(o.keepaliveTime - quiet);
    return;
  }
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kKeepalivePing);
  keepalivePingOut_ = true;
  armKeepalive(o.keepaliveTimeout);
  flush();
}

void Connection::keepaliveAnswered() {
  // A late ACK after another keepalive cycle began, or on a closed connection, changes nothing.
  if (!keepalivePingOut_ || phase_ == Phase::kClosed) return;
  keepalivePingOut_ = false;
  armKeepalive(listener_.options.keepaliveTime);
}

// A strike is counted only for a PING that comes sooner than minPingInterval after the previous
// one; e.g. with maxPingStrikes 2 the third too-quick PING marks a flood, and a maxPingStrikes of
// 0 never does.
void Connection::peerPinged() {
  const ListenOptions& o = listener_.options;
  const Clock::time_point now = Clock::now();
  if (lastPeerPing_ != Clock::time_point::min() && now - lastPeerPing_ < o.minPingInterval &&
      ++pingStrikes_ > o.maxPingStrikes && o.maxPingStrikes > 0 && flood_ == Flood::kNone) {
    flood_ = Flood::kPings;
  }
  lastPeerPing_ = now;
}

void Connection::resetPingPolicy() {
  // Sending DATA or HEADERS clears the strikes, and the next PING starts a new interval.
  lastPeerPing_ = Clock::time_point::min();
  pingStrikes_ = 0;
}

// Before serving, the connection simply closes; while serving it marks each answer's progress,
// sends the shutdown notice and a PING, and goes on to the final GOAWAY when the ACK comes or
// drainPingTimeout passes.
void Connection::Drain() {
  switch (phase_) {
    case Phase::kHandshake:
    case Phase::kPreface:
      close();
      break;
    case Phase::kServing: {
      stopping_ = true;
      for (auto& [id, call] : streams_) call->markProgress();
      nghttp2_submit_shutdown_notice(session_);
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing);
      phase_ = Phase::kDraining;
      armTimer(listener_.options.drainPingTimeout);
      flush();
      break;
    }
    default:
      break;
  }
}

// The final GOAWAY names the last stream the session processed, so streams the peer opened before
// it still finish; answers stalled since Drain are cut now.
void Connection::finalGoaway() {
  phase_ = Phase::kClosing;
  timer_.cancel();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  cutStalledAnswers();
  scheduleFlush();
}

void Connection::cutStalledAnswers() {
  // A reset closes its stream from within, so the calls are looked at from a copy.
  std::vector<std::shared_ptr<ServerCall>> calls;
  calls.reserve(streams_.size());
  for (auto& [id, call] : streams_) calls.push_back(call);
  for (auto& call : calls) {
    call->cutIfStalled();
    call->markProgress();
  }
  // Answers that were moving at the final GOAWAY are looked at again a moment later.
  if (!streams_.empty()) armTimer(listener_.options.drainPingTimeout);
}

// Closes at once: open calls are cancelled and no GOAWAY is sent.
void Connection::Abort() { close(); }

void Connection::openStream(int32_t id) {
  // During a flood new streams get no call, so their data is only consumed.
  if (flood_ != Flood::kNone) return;
  auto call = std::make_shared<ServerCall>(this, id);
  // If nghttp2 has no such stream the call is dropped before anything refers to it.
  if (nghttp2_session_set_stream_user_data(session_, id, call.get()) != 0) return;
  streams_.emplace(id, std::move(call));
}

void Connection::closeStream(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::shared_ptr<ServerCall> call = std::move(it->second);
  streams_.erase(it);
  // The user data is cleared before onClosed, so no session callback can reach the call after it
  // detaches.
  nghttp2_session_set_stream_user_data(session_, id, nullptr);
  call->onClosed();
  // The idle timer restarts only when the last stream closes while serving.
  if (streams_.empty() && phase_ == Phase::kServing) armIdle();
}

void Connection::close() {
  if (phase_ == Phase::kClosed) return;
  // Keeps the connection alive through the closed callback, which may drop the last other
  // reference.
  auto self = shared_from_this();
  // A TLS close_notify is sent only when the session existed and no earlier write is left half
  // done.
  const bool orderly = ssl_ && session_ && pending_.empty();
  phase_ = Phase::kClosed;
  // The streams move out first, so the map is already empty while onClosed runs.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, call] : streams) {
    if (session_) nghttp2_session_set_stream_user_data(session_, id, nullptr);
    call->onClosed();
  }
  timer_.cancel();
  keepaliveTimer_.cancel();
  if (orderly) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  std::error_code ec;
  socket_.close(ec);
  std::string().swap(pending_);
  if (closed_) {
    // The callback moves out before it runs, so it runs once even if close is reached again.
    Closed closed = std::move(closed_);
    closed_ = nullptr;
    closed(this);
  }
}

}  // namespace transport
