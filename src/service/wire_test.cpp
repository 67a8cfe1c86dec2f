#include "service/wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvane.pb.h"

namespace service {
namespace {

// What the client receives must be byte for byte what protobuf writes for the same
// message, for small and shared payloads, zero and extreme field values alike.
TEST(WireTest, EncodedMessageIsWhatProtobufWrites) {
  struct Case {
    const char* name;
    uint32_t from, channel, options;
    size_t payload;
    uint64_t seq;
    std::string uuid;
    uint32_t counter;
  };
  const uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  const Case cases[] = {
      {"all zero", 0, 0, 0, 0, 0, "", 0},
      {"live small", 7, 3, 1, 64, 0, "2b1f3c4d-0000-4000-8000-00000000abcd", 12},
      {"numbered small", 7, 3, 0, 64, 1, "u", 1},
      {"largest numbers", kMax32, kMax32, kMax32, 10, std::numeric_limits<uint64_t>::max(), "x",
       kMax32},
      {"just below sharing", 1, 2, 0, kSharePayloadFrom - 1, 300, "", 0},
      {"shared payload", 1, 2, 0, kSharePayloadFrom, 300, "uuid", 5},
      {"shared payload, no tail", 1, 2, 0, 4096, 0, "", 0},
      {"large payload", 1, 2, 0, 3u << 20, 1u << 30, std::string(200, 'u'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<bloc::Message>();
    m->FromRlyUserId = c.from;
    m->ToRlyChanId = c.channel;
    m->Options = c.options;
    std::string payload(c.payload, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
    m->Data = std::make_shared<const std::string>(payload);
    m->SenderUuid = c.uuid;
    m->SenderCounter = c.counter;

    messaging::Message want;
    want.set_from_rly_user_id(c.from);
    want.set_to_rly_chan_id(c.channel);
    want.set_options(c.options);
    want.set_data(payload);
    want.set_server_seq(c.seq);
    want.set_sender_uuid(c.uuid);
    want.set_sender_counter(c.counter);

    transport::WireMessage got = EncodeMessage({m, c.seq});
    EXPECT_EQ(got.Flatten(), want.SerializeAsString());
    EXPECT_EQ(got.Size(), want.ByteSizeLong());
  }
}

// A shared payload is referenced, not copied: the wire message keeps the record
// alive after every other holder let go of it.
TEST(WireTest, SharedPayloadKeepsItsRecordAlive) {
  auto m = std::make_shared<bloc::Message>();
  m->Data = std::make_shared<const std::string>(8192, 'z');
  const char* bytes = m->Data->data();
  std::weak_ptr<const bloc::Message> watch = m;
  transport::WireMessage wire = EncodeMessage({m, 9});
  m.reset();
  ASSERT_FALSE(watch.expired());
  bool referenced = false;
  for (const transport::WireMessage::Piece& p : wire.Pieces()) {
    if (p.bytes().data() == bytes) referenced = true;
  }
  EXPECT_TRUE(referenced) << "the payload went out as a copy";
  wire = transport::WireMessage();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace service
