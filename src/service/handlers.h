// ServerService: the relay's implementation of MessagingService on gRPC's callback
// API. Handlers are thin: context check, conversion to core records, one core call.
// GetMessages and GetAttachment are served on raw methods: their messages are written
// from bytes the relay already holds, without a message object per write.
#pragma once

#include "orvane.grpc.pb.h"

namespace service {

class ServerService final : public messaging::MessagingService::WithRawCallbackMethod_GetMessages<
                                messaging::MessagingService::WithRawCallbackMethod_GetAttachment<
                                    messaging::MessagingService::CallbackService>> {
 public:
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
  grpc::ServerUnaryReactor* KnockKnock(grpc::CallbackServerContext* ctx,
                                       const messaging::KnockKnockRequest* req,
                                       messaging::KnockKnockResponse* resp) override;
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
};

}  // namespace service
