// The hand-written wire encoders of the delivery stream (messaging.Message) and of
// attachment download chunks (messaging.AttachmentChunk), differentially against
// protobuf's own serialization of the same message: the bytes must be equal.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "orvane.pb.h"
#include "service/attachment_calls.h"
#include "service/wire.h"

namespace {

// Flattening also checks that Size() equals the length Flatten() returns, so the input aborts on a
// wrong size even when the bytes themselves match.
std::string flatten(const transport::WireMessage& m) {
  std::string out = m.Flatten();
  if (out.size() != m.Size()) std::abort();
  return out;
}

// Fills a bloc::Message and a protobuf messaging::Message with the same values. The sequence
// number is kept separately because it travels in the Envelope, not in the Message.
void message(FuzzedDataProvider& in) {
  auto m = std::make_shared<bloc::Message>();
  m->FromRlyUserId = in.ConsumeIntegral<uint32_t>();
  m->ToRlyChanId = in.ConsumeIntegral<uint32_t>();
  m->Options = in.ConsumeIntegral<uint32_t>();
  m->SenderCounter = in.ConsumeIntegral<uint32_t>();
  const uint64_t seq = in.ConsumeIntegral<uint64_t>();
  m->SenderUuid = in.ConsumeRandomLengthString(64);
  std::string data = in.ConsumeRandomLengthString(4096);
  // Payloads past the sharing threshold, without a fuzzer input that long.
  if (in.ConsumeBool()) data.resize(service::kSharePayloadFrom + data.size(), 'p');
  // The payload is copied into a shared const string; the local `data` is still used below for the
  // protobuf side.
  m->Data = std::make_shared<const std::string>(data);

  // Protobuf's own serialization is the reference, so the encoder must produce the same fields, in
  // the same order and encoding, that protobuf produces for these values.
  messaging::Message want;
  want.set_from_rly_user_id(m->FromRlyUserId);
  want.set_to_rly_chan_id(m->ToRlyChanId);
  want.set_options(m->Options);
  want.set_data(data);
  want.set_server_seq(seq);
  want.set_sender_uuid(m->SenderUuid);
  want.set_sender_counter(m->SenderCounter);
  const bloc::Envelope e{.msg = m, .Seq = seq};
  if (flatten(service::EncodeMessage(e)) != want.SerializeAsString()) std::abort();
}

// Builds the chunk at `index` of a blob cut into `chunkBytes` pieces and compares it with
// protobuf's encoding of the same chunk.
void downloadChunk(FuzzedDataProvider& in) {
  auto blob = std::make_shared<bloc::AttachmentBlob>();
  blob->TransferID = in.ConsumeRandomLengthString(bloc::kMaxTransferIDBytes);
  blob->TotalBytes = in.ConsumeIntegral<uint32_t>();
  const size_t chunkBytes = in.ConsumeIntegralInRange<size_t>(1, 512);
  blob->Data = in.ConsumeRandomLengthString(4096);
  // This is the ceiling division. For example, 1000 bytes in 512-byte chunks gives (1000+511)/512
  // = 2, and an empty blob gives 0, which is raised to 1.
  const uint32_t totalChunks =
      static_cast<uint32_t>(std::max<size_t>(1, (blob->Data.size() + chunkBytes - 1) / chunkBytes));
  // The range includes totalChunks itself, one past the last chunk.
  const uint32_t index = in.ConsumeIntegralInRange<uint32_t>(0, totalChunks);

  messaging::AttachmentChunk want;
  want.set_transfer_id(blob->TransferID);
  want.set_sequence_number(index);
  want.set_total_chunks(totalChunks);
  // The start is clamped to the data size, so an index past the end gives an empty substr. For
  // example, index 2 of 1000 bytes at 512 gives min(1000, 1024) = 1000 and empty chunk data.
  const size_t begin = std::min(blob->Data.size(), static_cast<size_t>(index) * chunkBytes);
  want.set_chunk_data(blob->Data.substr(begin, chunkBytes));
  // Only the first chunk carries total_bytes; the others leave that field unset.
  if (index == 0) want.set_total_bytes(blob->TotalBytes);
  bloc::AttachmentBlobPtr shared = blob;
  if (flatten(service::encodeDownloadChunk(shared, index, totalChunks, chunkBytes)) !=
      want.SerializeAsString()) {
    std::abort();
  }
}

}  // namespace

// Protobuf logs every string field that is not UTF-8; the inputs are full of them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

// ConsumeBool reads the low bit of the input's last byte, because FuzzedDataProvider takes
// integers from the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    message(in);
  } else {
    downloadChunk(in);
  }
  return 0;
}
