// The attachment calls: SendAttachment (client-streaming upload), GetAttachment
// (server-streaming download) and CancelAttachment, over the core's attachment store.
//
// Both streams hold no thread between messages. The upload buffers the chunks of one
// call and stores the attachment when the client ends its side; on every exit without a
// store its reservation is released. The download writes one chunk at a time straight
// from the stored bytes: each message refers to a slice of the blob (the message holds
// the blob), nothing is copied. A transfer that makes no progress for
// AttachmentIdleTimeout is cancelled.
//
// Transfer IDs from requests are trimmed of surrounding white space before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bloc/attachments.h"
#include "orvane.pb.h"
#include "service/interceptors.h"
#include "transport/wire_message.h"
#include "transport/call.h"

namespace service {

// In the certificate modes the client ID named by an upload's first chunk or by a
// download request must be bound to the caller's certificate (AuthorizeClientID);
// otherwise the stream ends with PERMISSION_DENIED "missing required permission".
//
// SendAttachment (Requests::kStream): every request is an AttachmentChunk. The call
// ends with an empty SendResponse once the attachment is stored, or with the status of
// the first refusal. A request that does not parse ends the client's input there.
void SendAttachmentCall(std::shared_ptr<transport::Call> call, std::string request);

// GetAttachment (Requests::kOne): `request` is a serialized GetAttachmentRequest and
// every message written is a serialized AttachmentChunk.
void GetAttachmentCall(std::shared_ptr<transport::Call> call, std::string request);

// The body of CancelAttachment, run inside the unary call chain: a refusal goes into
// resp's error; the status is OK unless the call's deadline had passed on arrival or
// the transfer ID is too long.
// A caller whose certificate is not bound to rly_user_id gets the answer for
// another user's attachment.
transport::Status CancelAttachmentCall(const transport::Call& call,
                                       const messaging::CancelAttachmentRequest& req,
                                       const std::optional<AuthInfo>& auth,
                                       messaging::SendResponse* resp);

// The chunk size a download uses: `configured` (3670016 when 0 or negative), lowered
// where needed so that one chunk message, with a transfer ID of `transferIDBytes`
// and all its other fields, stays within the server's message limit. At least 1.
size_t downloadChunkBytes(int64_t configured, size_t transferIDBytes);

// Download chunk `index` of `totalChunks` of `blob` cut at `chunkBytes`, serialized
// as an AttachmentChunk: transfer_id, sequence_number, total_chunks, chunk_data, and
// total_bytes on chunk 0 only. chunk_data is a shared piece of the blob's bytes: the
// message keeps the blob alive.
transport::WireMessage encodeDownloadChunk(const bloc::AttachmentBlobPtr& blob, uint32_t index,
                                uint32_t totalChunks, size_t chunkBytes);

}  // namespace service
