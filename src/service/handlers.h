// The relay's implementation of MessagingService. Handlers are thin: context check,
// conversion to core records, one core call. ServerService serves them on libgrpc++'s
// callback API.
// The streams write their messages from bytes the relay already holds, without a
// message object per write.
#pragma once

#include <memory>
#include <vector>

#include "orvane.grpc.pb.h"
#include "service/dispatch.h"
#include "service/grpc_call.h"

namespace service {

// The messaging methods written against transport::Call, by full path.
Dispatch MessagingDispatch();

namespace internal {
using M = messaging::MessagingService;
// The typed service with the methods of MessagingDispatch left to the generic service.
using TypedPart = M::WithGenericMethod_RegisterClient<M::WithGenericMethod_SendMessage<
    M::WithGenericMethod_SendMessageOne<M::WithGenericMethod_AckMessages<
        M::WithGenericMethod_KnockKnock<M::WithGenericMethod_ShareFCMToken<
            M::WithGenericMethod_ShareChannel<M::WithGenericMethod_GetChannel<
                M::WithGenericMethod_RemoveChannel<M::WithGenericMethod_RegisterMoreChannels<
                    M::WithGenericMethod_UpdateChannel<M::WithGenericMethod_CancelAttachment<
                        M::WithGenericMethod_SendAttachment<M::WithGenericMethod_GetAttachment<
                            M::WithRawCallbackMethod_GetMessages<M::CallbackService>>>>>>>>>>>>>>>;
}  // namespace internal

// The methods of MessagingDispatch are generic here: libgrpc++ hands their calls to
// the generic service that the server registers beside this one (NewGeneric).
class ServerService final : public internal::TypedPart {
 public:
  ServerService() = default;
  ServerService(const ServerService&) = delete;
  ServerService& operator=(const ServerService&) = delete;

  // A service for the methods of MessagingDispatch, for one more server (libgrpc++
  // registers a generic service with one server only); valid as long as this service.
  // Not thread-safe.
  grpc::CallbackGenericService* NewGeneric();

  grpc::ServerWriteReactor<grpc::ByteBuffer>* GetMessages(grpc::CallbackServerContext* ctx,
                                                          const grpc::ByteBuffer* req) override;

 private:
  const Dispatch dispatch_ = MessagingDispatch();
  std::vector<std::unique_ptr<GrpcDispatchService>> generics_;
};

}  // namespace service
