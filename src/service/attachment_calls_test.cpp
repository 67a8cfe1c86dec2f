/*
 * Checks the hand-built download chunk encoding and the chunk sizing. Each blob is cut at several
 * sizes, and every encoded chunk is compared byte for byte with protobuf's own serialization
 * before its data is rejoined. Another test checks that a chunk message points into the blob's
 * bytes and keeps the blob alive until the message goes. The sizing test covers the default, the
 * cap under kMaxMessageBytes, and a fully populated largest chunk.
 */
#include "service/attachment_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/server.h"

namespace service {
namespace {

// `announced` becomes TotalBytes, which the encoder writes only on chunk 0 and only when it is
// nonzero.
bloc::AttachmentBlobPtr makeBlob(std::string id, std::string data, uint32_t announced) {
  auto b = std::make_shared<bloc::AttachmentBlob>();
  b->TransferID = std::move(id);
  b->Data = std::move(data);
  b->TotalBytes = announced;
  return b;
}

// The hand-made wire form is byte for byte what protobuf writes for the same chunk.
TEST(AttachmentCallsTest, DownloadChunksMatchProtobufEncoding) {
  struct Case {
    std::string name, id, data;
    uint32_t announced;
    size_t chunk;
  };
  // The last case needs a two-byte length for its 300-byte ID, has 70000 bytes at 20000 (four
  // chunks, the last one short) and a total_bytes that takes a five-byte varint.
  const Case cases[] = {
      {"ten bytes at four", "t-1", "0123456789", 10, 4},
      {"nothing announced", "t-2", "0123456789", 0, 4},
      {"one chunk", "t-3", "abc", 3, 100},
      {"long id and sizes", std::string(300, 'i'), std::string(70000, 'd'), 4'000'000'000u, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bloc::AttachmentBlobPtr blob = makeBlob(c.id, c.data, c.announced);
    // Ceiling division, as in Download: 10 bytes at 4 gives 3 chunks.
    const uint32_t total = static_cast<uint32_t>((c.data.size() + c.chunk - 1) / c.chunk);
    std::string joined;
    for (uint32_t i = 0; i < total; ++i) {
      SCOPED_TRACE(i);
      std::string wire = encodeDownloadChunk(blob, i, total, c.chunk).Flatten();
      messaging::AttachmentChunk want;
      want.set_transfer_id(c.id);
      want.set_sequence_number(i);
      want.set_total_chunks(total);
      // substr stops at the end of the data, so the last chunk of "0123456789" at 4 is "89".
      want.set_chunk_data(c.data.substr(i * c.chunk, c.chunk));
      // Zero values, such as sequence 0 or nothing announced, are left out by protobuf and by the
      // encoder alike.
      if (i == 0) want.set_total_bytes(c.announced);
      EXPECT_EQ(wire, want.SerializeAsString());
      messaging::AttachmentChunk got;
      ASSERT_TRUE(got.ParseFromString(wire));
      joined += got.chunk_data();
    }
    EXPECT_EQ(joined, c.data);
  }
}

TEST(AttachmentCallsTest, AChunkInFlightHoldsItsBlob) {
  bloc::AttachmentBlobPtr blob = makeBlob("t", std::string(1000, 'z'), 0);
  std::weak_ptr<const bloc::AttachmentBlob> watch = blob;
  const char* bytes = blob->Data.data();
  transport::WireMessage wire = encodeDownloadChunk(blob, 0, 1, 1000);
  // From here on, only the message's shared piece can keep the blob alive.
  blob.reset();
  ASSERT_FALSE(watch.expired()) << "the message refers to the blob's bytes";
  EXPECT_NE(wire.Flatten().find(std::string(1000, 'z')), std::string::npos);
  bool referenced = false;
  // The pointers are compared, not the bytes, so a copy of the data does not count.
  for (const transport::WireMessage::Piece& p : wire.Pieces()) referenced |= p.bytes().data() == bytes;
  EXPECT_TRUE(referenced) << "the chunk went out as a copy";
  // Replacing the message releases its pieces, and with them the blob.
  wire = transport::WireMessage();
  EXPECT_TRUE(watch.expired()) << "and lets go of it with the message";
}

TEST(AttachmentCallsTest, DownloadChunkSizeStaysWithinTheMessageLimit) {
  const size_t kMax = kMaxMessageBytes;
  struct Case {
    std::string name;
    int64_t configured;
    size_t idBytes;
    size_t want;
  };
  // With a 36-byte ID the overhead is 38 + 24 = 62. With an empty ID it is 2 + 24 = 26. An ID of
  // kMax bytes leaves a negative room, which is raised to 1.
  const Case cases[] = {
      {"configured", 4, 36, 4},
      {"default for 0", 0, 36, 3'670'016},
      {"default for negative", -1, 36, 3'670'016},
      // 36-byte ID: tag + length + ID (38) and four tag + varint pairs (24).
      {"cap", 4'194'304, 36, kMax - 62},
      {"cap, empty ID", 4'194'304, 0, kMax - 26},
      {"ID taking all the room", 4'194'304, kMax, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(downloadChunkBytes(c.configured, c.idBytes), c.want);
  }
  // The largest chunk of a 36-byte ID, fully populated, fits.
  messaging::AttachmentChunk m;
  m.set_transfer_id(std::string(36, 'i'));
  // UINT32_MAX makes each varint five bytes, the longest the overhead allows for.
  m.set_sequence_number(UINT32_MAX);
  m.set_total_chunks(UINT32_MAX);
  m.set_total_bytes(UINT32_MAX);
  m.set_chunk_data(std::string(downloadChunkBytes(4'194'304, 36), 'd'));
  EXPECT_LE(m.ByteSizeLong(), kMax);
}

}  // namespace
}  // namespace service
