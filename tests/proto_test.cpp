// The wire schemas against encodings written out by hand from the field tables, so a
// wrong field number or type shows up as a byte difference, as it would for any
// other protobuf implementation reading our messages.
#include <gtest/gtest.h>

#include <string>

#include "notification/notification.pb.h"
#include "orvane.pb.h"
#include "persistence/persistence.pb.h"
#include "relay_config/relay_config.pb.h"

namespace {

// Each int is cast to char, so values from 128 to 255 become the matching raw bytes. This lets
// tags and varints be written as numbers next to character literals.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

template <typename M>
void expectWire(const M& msg, const std::string& want) {
  std::string got;
  ASSERT_TRUE(msg.SerializeToString(&got));
  EXPECT_EQ(got, want) << msg.GetTypeName();
  M back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.SerializeAsString(), want);
}

TEST(ProtoTest, MessageFieldNumbersAndTypes) {
  messaging::Message m;
  m.set_from_rly_user_id(1);
  m.set_to_rly_chan_id(2);
  m.set_options(3);
  m.set_data("d");
  m.set_server_seq(300);
  m.set_sender_uuid("u");
  m.set_sender_counter(7);
  // Each tag is the field number times eight plus the wire type: 0x08 is field 1 as a varint, 0x22
  // is field 4 as a length-delimited field. 300 takes two varint bytes: its low seven bits, 0x2c,
  // plus the continuation bit give 0xac, then 300 >> 7 = 2.
  expectWire(
      m, bytes({0x08, 1, 0x10, 2, 0x18, 3, 0x22, 1, 'd', 0x28, 0xac, 0x02, 0x32, 1, 'u', 0x38, 7}));

  messaging::MessageOne one;
  one.set_from_rly_user_id(1);
  one.set_to_rly_user_id(2);
  one.set_to_rly_chan_id(3);
  one.set_data("d");
  one.set_sender_uuid("u");
  one.set_sender_counter(6);
  // Unlike Message, whose field 5 is server_seq, MessageOne puts sender_uuid at field 5 (0x2a) and
  // the counter at field 6 (0x30).
  expectWire(one, bytes({0x08, 1, 0x10, 2, 0x18, 3, 0x22, 1, 'd', 0x2a, 1, 'u', 0x30, 6}));
}

TEST(ProtoTest, RegistrationMessages) {
  messaging::RegisterRequest r;
  r.set_user_uuid("a");
  r.set_auth_channel("b");
  auto* sub = r.add_channel_subscriptions();
  sub->set_uuid("c");
  sub->mutable_user_metadata()->set_notification_enabled(true);
  sub->mutable_user_metadata()->set_alias("e");
  sub->mutable_admin_metadata()->set_notification_allowed(true);
  r.set_auth_token("t");
  r.set_relay_alias("r");
  // Field 3 (0x1a) holds one subscription of 14 bytes. The uuid takes 3 bytes, user metadata takes
  // 5 plus a 2-byte header (7), and admin metadata takes 2 plus a 2-byte header (4).
  expectWire(r, bytes({0x0a, 1,    'a', 0x12, 1,    'b', 0x1a, 14, 0x0a, 1, 'c', 0x12, 5, 0x08,
                       1,    0x12, 1,   'e',  0x1a, 2,   0x08, 1,  0x22, 1, 't', 0x2a, 1, 'r'}));

  messaging::RegisterResponse resp;
  resp.set_success(true);
  resp.set_token("x");
  resp.set_relay_client_id(5);
  resp.add_channels(1);
  resp.add_channels(2);
  resp.set_fcm_token_provided(true);
  resp.set_fcm_status(messaging::FCM_ERROR);
  // The repeated channels are packed: a single tag 0x22, length 2, then the values 1 and 2.
  // FCM_ERROR is written as the value 2 under field 6.
  expectWire(resp, bytes({0x08, 1, 0x12, 1, 'x', 0x18, 5, 0x22, 2, 1, 2, 0x28, 1, 0x30, 2}));

  messaging::AckResponse ack;
  ack.set_success(true);
  ack.set_error("e");
  ack.set_cleared_count(4);
  expectWire(ack, bytes({0x08, 1, 0x12, 1, 'e', 0x18, 4}));

  messaging::KnockKnockResponse kk;
  kk.set_timestamp(-1);
  // Negative -1 in this varint field takes ten bytes, its sign-extended 64-bit form: nine 0xff
  // then 0x01.
  expectWire(kk, bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  messaging::UpdateChannelRequest up;
  up.set_relay_client_id(1);
  up.set_channel_id(2);
  up.mutable_user_metadata();
  up.mutable_admin_metadata()->set_alias("z");
  // Calling mutable_user_metadata() alone makes the submessage present, so it is written as 0x1a
  // with length 0. The alias is field 2 inside admin_metadata.
  expectWire(up, bytes({0x08, 1, 0x10, 2, 0x1a, 0, 0x22, 3, 0x12, 1, 'z'}));
}

TEST(ProtoTest, AttachmentAndShareMessages) {
  messaging::AttachmentChunk c;
  c.set_transfer_id("t");
  c.set_sequence_number(1);
  c.set_total_chunks(2);
  c.set_chunk_data("c");
  c.set_from_rly_user_id(5);
  c.set_to_rly_chan_id(6);
  c.set_metadata_json("m");
  c.set_thumbnail_data("h");
  c.set_total_bytes(9);
  // All nine fields are set, so a skipped or swapped number from 1 to 9 shows up as a different
  // tag byte.
  expectWire(c, bytes({0x0a, 1,    't', 0x10, 1, 0x18, 2,    0x22, 1,   'c',  0x28,
                       5,    0x30, 6,   0x3a, 1, 'm',  0x42, 1,    'h', 0x48, 9}));

  messaging::ShareChannelRequest s;
  s.set_uuid("u");
  s.set_data("d");
  s.set_expiration_minutes(-1);
  s.set_options(2);
  expectWire(s, bytes({0x0a, 1, 'u', 0x12, 1, 'd', 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0x01, 0x20, 2}));

  messaging::GetChannelResponse g;
  g.set_success(true);
  g.set_data("d");
  g.set_error("e");
  expectWire(g, bytes({0x08, 1, 0x12, 1, 'd', 0x1a, 1, 'e'}));

  messaging::RegisterMoreChannelsResponse more;
  more.set_success(true);
  more.add_channel_ids(3);
  more.set_error("e");
  // channel_ids is packed even with one element: tag 0x12, length 1, value 3.
  expectWire(more, bytes({0x08, 1, 0x12, 1, 3, 0x1a, 1, 'e'}));
}

TEST(ProtoTest, ServiceHasFifteenMethodsInSchemaOrder) {
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "messaging.MessagingService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "messaging.MessagingService");
  struct Method {
    const char* name;
    bool clientStreams, serverStreams;
  };
  const Method want[] = {
      {"RegisterClient", false, false},       {"SendMessage", false, false},
      {"SendMessageOne", false, false},       {"GetMessages", false, true},
      {"AckMessages", false, false},          {"KnockKnock", false, false},
      {"ShareFCMToken", false, false},        {"ShareChannel", false, false},
      {"GetChannel", false, false},           {"RemoveChannel", false, false},
      {"RegisterMoreChannels", false, false}, {"UpdateChannel", false, false},
      {"SendAttachment", true, false},        {"GetAttachment", false, true},
      {"CancelAttachment", false, false},
  };
  // method(i) follows declaration order in the schema, so a reordering fails here even if the same
  // fifteen methods remain.
  ASSERT_EQ(svc->method_count(), 15);
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(svc->method(i)->name(), want[i].name);
    EXPECT_EQ(svc->method(i)->client_streaming(), want[i].clientStreams);
    EXPECT_EQ(svc->method(i)->server_streaming(), want[i].serverStreams);
  }
  EXPECT_EQ(svc->file()->name(), "orvane.proto");
  // SendMessageOne's reply type must be SendResponse.
  EXPECT_EQ(svc->FindMethodByName("SendMessageOne")->output_type()->name(), "SendResponse");
}

TEST(ProtoTest, BrokerSchema) {
  notification::SendNotificationRequest r;
  r.set_device_token("d");
  r.set_title("t");
  r.set_body("b");
  r.set_channel("c");
  r.set_badge(3);
  expectWire(r, bytes({0x0a, 1, 'd', 0x12, 1, 't', 0x1a, 1, 'b', 0x22, 1, 'c', 0x28, 3}));
  notification::SendNotificationResponse resp;
  resp.set_success(true);
  resp.set_message_id("m");
  resp.set_error("e");
  expectWire(resp, bytes({0x08, 1, 0x12, 1, 'm', 0x1a, 1, 'e'}));
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
      "notification.NotificationService.SendNotification");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->full_name(), "notification.NotificationService.SendNotification");
}

TEST(ProtoTest, SnapshotSchema) {
  persistence::RelayStateExport e;
  e.set_version(1);
  e.set_relay_id("r");
  e.set_exported_at_unix(2);
  auto* s = e.add_somebodies();
  s->set_suid("s");
  s->set_fcm_token("f");
  s->set_fcm_token_error(true);
  s->set_relay_alias("a");
  auto* entry = s->add_channels();
  entry->set_channel_uuid("c");
  entry->mutable_metadata();  // present even when all defaults
  s->set_last_acked_seq(6);
  s->set_next_seq(7);
  auto* ch = e.add_channels();
  ch->set_uuid("u");
  ch->set_notification_enabled(true);
  ch->set_alias("l");
  ch->add_somebody_suids("s");
  ch->set_deleted(true);
  // The first somebody entry is 22 bytes. It holds three 3-byte strings, a 2-byte flag, a 7-byte
  // channel entry and two 2-byte sequence numbers; the entry's empty metadata appears as 0x12 0.
  expectWire(e, bytes({0x08, 1,    0x12, 1,    'r', 0x18, 2, 0x22, 22,   0x0a, 1,    's',
                       0x12, 1,    'f',  0x18, 1,   0x22, 1, 'a',  0x2a, 5,    0x0a, 1,
                       'c',  0x12, 0,    0x30, 6,   0x38, 7, 0x2a, 13,   0x0a, 1,    'u',
                       0x10, 1,    0x1a, 1,    'l', 0x22, 1, 's',  0x28, 1}));
  persistence::SomebodyChannelEntry noMeta;
  // Bytes with no field 2 at all must leave has_metadata false, unlike the explicit empty 0x12 0
  // above.
  ASSERT_TRUE(noMeta.ParseFromString(bytes({0x0a, 1, 'c'})));
  EXPECT_FALSE(noMeta.has_metadata()) << "a missing metadata must stay distinguishable";
}

TEST(ProtoTest, ConnectionPackageSchema) {
  relay_config::RelayConnectionPackage p;
  p.set_version(1);
  p.set_relay_id("r");
  p.set_host("h");
  p.set_port("p");
  p.set_relay_alias("a");
  p.set_server_certificate("S");
  p.set_tls_mode("m");
  p.set_ca_certificate("C");
  p.set_client_certificate("c");
  p.set_client_key("k");
  p.set_admin_private_key("K");
  p.set_admin_key_id("i");
  // Twelve fields are numbered 1 to 12, with tags 0x08, then 0x12 through 0x62 in steps of eight.
  // Every field except version is written as length-delimited.
  expectWire(p, bytes({0x08, 1,   0x12, 1, 'r', 0x1a, 1, 'h', 0x22, 1, 'p', 0x2a,
                       1,    'a', 0x32, 1, 'S', 0x3a, 1, 'm', 0x42, 1, 'C', 0x4a,
                       1,    'c', 0x52, 1, 'k', 0x5a, 1, 'K', 0x62, 1, 'i'}));
}

TEST(ProtoTest, UnknownFieldsAreSkipped) {
  messaging::SendResponse r;
  // Field 100 as a varint has tag 100 × 8 = 800, written as 0xa0 0x06. Parsing must succeed, skip
  // that field and still keep field 1.
  ASSERT_TRUE(r.ParseFromString(bytes({0x0a, 1, 'e', 0xa0, 0x06, 1})));  // field 100 varint
  EXPECT_EQ(r.error(), "e");
}

}  // namespace
