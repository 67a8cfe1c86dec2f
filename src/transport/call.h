// A gRPC call as a method's handler sees it, independent of how it travels.
//
// Every method of Call may be called from any thread: it hands its work to the event
// loop of the call's connection and returns at once. Every callback a Call takes runs
// on that loop, never inside the method that was given it, and must not block (slow
// work goes to a worker). Once the server has stopped (Server::Shutdown has returned),
// the methods still work and their callbacks run at once on the calling thread, with
// the answer of a call that is gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/wire_message.h"

namespace transport {

// Header or trailer fields in their order. Keys are lower case; the values of keys
// ending in "-bin" are the raw bytes (base64 only on the wire).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The gRPC status codes.
enum StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  int code = kOk;
  std::string message;
};

class Call {
 public:
  // The next request message, or nullopt at the end of input. The end of input is
  // also what a Read gets once the call is gone (cancelled, finished).
  using ReadDone = std::function<void(std::optional<std::string> message)>;
  // True once the message has gone into HTTP/2 frames for the connection (so within the
  // peer's flow-control window: a peer that does not read holds it back); false when the
  // stream is gone or the message was refused or never went out.
  using WriteDone = std::function<void(bool ok)>;

  virtual ~Call() = default;

  // Fixed for the life of the call; safe from any thread without a copy.
  // The full method path, "/package.Service/Method".
  virtual const std::string& Method() const = 0;
  // The request's metadata, without the HTTP/2 pseudo-headers and the fields of the
  // gRPC protocol itself (content-type, te, grpc-timeout, grpc-encoding,
  // grpc-accept-encoding).
  virtual const Metadata& RequestMetadata() const = 0;
  // "ip:port" of the peer ("[ip]:port" for IPv6).
  virtual const std::string& PeerAddress() const = 0;
  // The peer's leaf certificate as PEM; empty without TLS or without a client
  // certificate.
  virtual const std::string& PeerCertificatePEM() const = 0;
  // The SHA-256 digest of that certificate's DER as 64 lower-case hex digits, worked out
  // once per connection; empty without one.
  virtual const std::string& PeerCertificateSHA256() const = 0;
  // When the call is cancelled for its grpc-timeout; time_point::max() without one.
  virtual std::chrono::steady_clock::time_point Deadline() const = 0;

  // Delivers the next request message to `done`. One Read at a time. For methods
  // registered with Requests::kOne the handler already has the single request and a
  // Read gets the end of input.
  virtual void Read(ReadDone done) = 0;

  // Sends the answer's header fields now (after the status and content type). Optional;
  // the first Write or a Finish sends them otherwise. Ignored after the first message,
  // after a Finish and when called twice.
  virtual void SendInitialMetadata(Metadata metadata) = 0;

  // Queues one answer message. Its shared pieces are not copied, so one serialized
  // message (or a payload the relay holds) can go to many streams. What the peer's flow-control window does not take
  // waits in the stream's buffer; a message that would take the buffer past its bound
  // (ListenOptions::streamBufferBytes) resets the stream instead, and a message larger
  // than the maximum ends the call with RESOURCE_EXHAUSTED; both answer `done(false)`
  // and count as a cancel (OnCancel runs).
  virtual void Write(WireMessage message, WriteDone done) = 0;
  void Write(std::shared_ptr<const std::string> message, WriteDone done) {
    WireMessage m;
    if (message) {
      const std::string_view bytes(*message);
      m.AppendShared(std::move(message), bytes);
    }
    Write(std::move(m), std::move(done));
  }
  void Write(std::string message, WriteDone done) {
    WireMessage m;
    m.Adopt(std::move(message));
    Write(std::move(m), std::move(done));
  }

  // Ends the call with `status` and `trailers` once every message written before has
  // gone out. Only the first Finish counts; a Finish after a cancel does nothing.
  virtual void Finish(Status status, Metadata trailers = {}) = 0;

  // Sets the callback that runs once if the call ends without the handler's Finish:
  // the peer cancels or resets the stream, the deadline passes, the connection breaks,
  // the transport cuts the stream (see Write) or the server stops. It runs at once when
  // that has already happened, and never after a Finish. A later OnCancel replaces a
  // callback that has not run.
  virtual void OnCancel(std::function<void()> callback) = 0;

  // Resets the call's stream now: what it still buffers is dropped, a pending Read gets
  // the end of input and later writes fail, a later Finish does nothing, and OnCancel's
  // callback runs unless the handler finished first. The peer sees CANCELLED.
  virtual void Cancel() = 0;
};

// How a method takes its requests.
enum class Requests {
  kOne,     // unary and server streaming: the handler starts with the one request
  kStream,  // client and bidirectional streaming: the handler reads them (Call::Read)
};

// Starts a call on the loop of its connection; must not block. `request` is the single
// request message for Requests::kOne methods and empty for Requests::kStream. The
// handler must eventually Finish the call or see its cancel.
using Handler = std::function<void(std::shared_ptr<Call> call, std::string request)>;

}  // namespace transport
