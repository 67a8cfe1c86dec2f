// The relay's implementation of MessagingService. Handlers are thin: context check,
// conversion to core records, one core call. ServerService serves them on libgrpc++'s
// callback API.
// GetMessages and GetAttachment are served on raw methods: their messages are written
// from bytes the relay already holds, without a message object per write.
#pragma once

#include <memory>
#include <vector>

#include "orvane.grpc.pb.h"
#include "service/dispatch.h"
#include "service/grpc_call.h"

namespace service {

// The messaging methods written against transport::Call, by full path.
Dispatch MessagingDispatch();

// The methods of MessagingDispatch are generic here: libgrpc++ hands their calls to
// the generic service that the server registers beside this one (NewGeneric).
class ServerService final
    : public messaging::MessagingService::WithGenericMethod_KnockKnock<
          messaging::MessagingService::WithRawCallbackMethod_GetMessages<
              messaging::MessagingService::WithRawCallbackMethod_GetAttachment<
                  messaging::MessagingService::CallbackService>>> {
 public:
  ServerService() = default;
  ServerService(const ServerService&) = delete;
  ServerService& operator=(const ServerService&) = delete;

  // A service for the methods of MessagingDispatch, for one more server (libgrpc++
  // registers a generic service with one server only); valid as long as this service.
  // Not thread-safe.
  grpc::CallbackGenericService* NewGeneric();

  grpc::ServerUnaryReactor* RegisterClient(grpc::CallbackServerContext* ctx,
                                           const messaging::RegisterRequest* req,
                                           messaging::RegisterResponse* resp) override;
  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* ctx,
                                        const messaging::Message* req,
                                        messaging::SendResponse* resp) override;
  grpc::ServerUnaryReactor* SendMessageOne(grpc::CallbackServerContext* ctx,
                                           const messaging::MessageOne* req,
                                           messaging::SendResponse* resp) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* GetMessages(grpc::CallbackServerContext* ctx,
                                                          const grpc::ByteBuffer* req) override;
  grpc::ServerUnaryReactor* AckMessages(grpc::CallbackServerContext* ctx,
                                        const messaging::AckRequest* req,
                                        messaging::AckResponse* resp) override;
  grpc::ServerUnaryReactor* ShareFCMToken(grpc::CallbackServerContext* ctx,
                                          const messaging::ShareFCMTokenRequest* req,
                                          messaging::ShareFCMTokenResponse* resp) override;
  grpc::ServerUnaryReactor* ShareChannel(grpc::CallbackServerContext* ctx,
                                         const messaging::ShareChannelRequest* req,
                                         messaging::ShareChannelResponse* resp) override;
  grpc::ServerUnaryReactor* GetChannel(grpc::CallbackServerContext* ctx,
                                       const messaging::GetChannelRequest* req,
                                       messaging::GetChannelResponse* resp) override;
  grpc::ServerUnaryReactor* RemoveChannel(grpc::CallbackServerContext* ctx,
                                          const messaging::RemoveChannelRequest* req,
                                          messaging::RemoveChannelResponse* resp) override;
  grpc::ServerUnaryReactor* RegisterMoreChannels(
      grpc::CallbackServerContext* ctx, const messaging::RegisterMoreChannelsRequest* req,
      messaging::RegisterMoreChannelsResponse* resp) override;
  grpc::ServerUnaryReactor* UpdateChannel(grpc::CallbackServerContext* ctx,
                                          const messaging::UpdateChannelRequest* req,
                                          messaging::UpdateChannelResponse* resp) override;
  grpc::ServerReadReactor<messaging::AttachmentChunk>* SendAttachment(
      grpc::CallbackServerContext* ctx, messaging::SendResponse* resp) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* GetAttachment(grpc::CallbackServerContext* ctx,
                                                            const grpc::ByteBuffer* req) override;
  grpc::ServerUnaryReactor* CancelAttachment(grpc::CallbackServerContext* ctx,
                                             const messaging::CancelAttachmentRequest* req,
                                             messaging::SendResponse* resp) override;

 private:
  const Dispatch dispatch_ = MessagingDispatch();
  std::vector<std::unique_ptr<GrpcDispatchService>> generics_;
};

}  // namespace service
