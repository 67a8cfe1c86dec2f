// The service layer served by libgrpc++: a service that registers every method of a
// Dispatch and whose reactors are transport::Call, so that handlers written against the
// call interface run unchanged on libgrpc++'s server until the relay serves them itself.
//
// How a reactor carries the call:
// - Method() is the method's path, RequestMetadata() the client metadata with lower-case
//   keys (without pseudo-headers and gRPC's own fields), PeerAddress() the peer as
//   "ip:port" ("[ip]:port" for IPv6), PeerCertificatePEM() the leaf certificate libgrpc++
//   verified (empty without one), Deadline() the call's deadline.
// - A method registered with Requests::kOne starts its handler once the request has
//   arrived; a call that ends its input without one is answered UNIMPLEMENTED, as
//   libgrpc++ answers it, and never reaches the handler.
// - Writes go out one at a time in order, behind the header of SendInitialMetadata;
//   a write's done(true) comes when libgrpc++ reports it written. Finish goes out once
//   every write before it has.
// - OnCancel's callback runs at most once, on libgrpc++'s cancel or a failed write or
//   read of a cancelled call, and never after the handler's Finish. A read or write
//   that fails because the call was cancelled reports its failure after that callback.
// - A callback for something that has already happened (an operation on a call that is
//   finished, cancelled or gone; OnCancel set on a cancelled call) runs at once on the
//   calling thread.
// - Cancel is libgrpc++'s TryCancel; a message's shared pieces become slices that own
//   their bytes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/dispatch.h"
#include "service/interceptors.h"
#include "transport/wire_message.h"
#include "transport/call.h"

namespace service {

// Serves every method of `dispatch`: each is registered with libgrpc++ under its path
// as a callback method (so reflection lists its service), and each call is a
// transport::Call. Paths it does not serve get libgrpc++'s UNIMPLEMENTED. Like a
// generated service, it may be registered with one server after another.
class GrpcDispatchService : public grpc::Service {
 public:
  explicit GrpcDispatchService(Dispatch dispatch);
  GrpcDispatchService(const GrpcDispatchService&) = delete;
  GrpcDispatchService& operator=(const GrpcDispatchService&) = delete;

 private:
  const Dispatch dispatch_;
};

// `message` as libgrpc++ takes it: copied pieces are copied, shared pieces become
// slices that hold their owners until libgrpc++ lets go of them.
grpc::ByteBuffer GrpcByteBuffer(const transport::WireMessage& message);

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

}  // namespace service
