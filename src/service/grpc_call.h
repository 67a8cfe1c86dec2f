// The service layer served by libgrpc++: a generic callback service whose reactors are
// transport::Call, so that handlers written against the call interface run unchanged
// on libgrpc++'s server until the relay serves them itself.
//
// How a reactor carries the call:
// - Method() is the method of the call, RequestMetadata() its client metadata with
//   lower-case keys (without pseudo-headers and gRPC's own fields), PeerAddress() the
//   peer as "ip:port" ("[ip]:port" for IPv6), PeerCertificatePEM() the leaf certificate
//   libgrpc++ verified (empty without one), Deadline() the call's deadline.
// - A method registered with Requests::kOne starts its handler once the request has
//   arrived; a call that ends its input without one is answered UNIMPLEMENTED, as
//   libgrpc++ answers it, and never reaches the handler.
// - Writes go out one at a time in order, behind the header of SendInitialMetadata;
//   a write's done(true) comes when libgrpc++ reports it written. Finish goes out once
//   every write before it has.
// - OnCancel's callback runs at most once, on libgrpc++'s cancel or a failed write or
//   read of a cancelled call, and never after the handler's Finish. A read that ends
//   because the call was cancelled reports its end of input after that callback.
// - A callback for something that has already happened (an operation on a call that is
//   finished, cancelled or gone; OnCancel set on a cancelled call) runs at once on the
//   calling thread.
// - The calls are Cancellable and GatherWritable (service/call_extensions.h): Cancel is
//   libgrpc++'s TryCancel, and shared pieces become slices that own their bytes.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/dispatch.h"
#include "service/interceptors.h"
#include "service/wire_message.h"
#include "transport/call.h"

namespace service {

// Serves the methods of `dispatch` for every call libgrpc++ has no registered method
// for; other paths are answered UNIMPLEMENTED. `dispatch` must outlive the server.
class GrpcDispatchService final : public grpc::CallbackGenericService {
 public:
  explicit GrpcDispatchService(const Dispatch* dispatch) : dispatch_(dispatch) {}
  GrpcDispatchService(const GrpcDispatchService&) = delete;
  GrpcDispatchService& operator=(const GrpcDispatchService&) = delete;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  const Dispatch* const dispatch_;
};

// `message` as libgrpc++ takes it: copied pieces are copied, shared pieces become
// slices that hold their owners until libgrpc++ lets go of them.
grpc::ByteBuffer GrpcByteBuffer(const WireMessage& message);

// "ip:port" ("[ip]:port" for IPv6) of a libgrpc++ peer text: "ipv4:10.0.0.1:5000" gives
// "10.0.0.1:5000", "ipv6:[::1]:5000" (or its %5B/%5D-escaped form) gives "[::1]:5000";
// anything else is returned unchanged.
std::string GrpcPeerAddress(std::string_view peer);

// The leaf certificate of a call's peer as PEM when libgrpc++ verified it; empty
// without TLS or without a client certificate.
std::string GrpcPeerCertificate(const grpc::ServerContextBase& ctx);

// The call's deadline on the steady clock; time_point::max() without one.
std::chrono::steady_clock::time_point GrpcDeadline(const grpc::ServerContextBase& ctx);

// The certificate path of authentication (authenticateClientContext) for a call of a
// typed libgrpc++ service.
std::optional<AuthInfo> authenticateClientContext(const grpc::ServerContextBase& ctx);

grpc::Status ToGrpcStatus(const transport::Status& status);
transport::Status FromGrpcStatus(const grpc::Status& status);

// What a typed libgrpc++ handler knows of its call, as a transport::Call for the call
// chain: Method, RequestMetadata, PeerAddress, PeerCertificatePEM and Deadline. Its
// Read, Write, SendInitialMetadata, Finish and OnCancel must not be used.
class ContextCall final : public transport::Call {
 public:
  ContextCall(const grpc::ServerContextBase& ctx, std::string method);

  const std::string& Method() const override { return method_; }
  const transport::Metadata& RequestMetadata() const override { return metadata_; }
  const std::string& PeerAddress() const override { return peer_; }
  const std::string& PeerCertificatePEM() const override { return certPEM_; }
  std::chrono::steady_clock::time_point Deadline() const override { return deadline_; }

  void Read(ReadDone done) override;
  void SendInitialMetadata(transport::Metadata metadata) override;
  void Write(std::shared_ptr<const std::string> message, WriteDone done) override;
  void Finish(transport::Status status, transport::Metadata trailers) override;
  void OnCancel(std::function<void()> callback) override;

 private:
  const std::string method_;
  const transport::Metadata metadata_;
  const std::string peer_;
  const std::string certPEM_;
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace service
