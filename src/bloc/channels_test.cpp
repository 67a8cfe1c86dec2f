#include "bloc/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bloc/glob_cfg.h"
#include "tests/support/capture.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::StdoutCapture;

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }

  static std::pair<bool, std::string> settings(uint32_t id) {
    ChannelPtr ch = GetChannel(id);
    std::shared_lock lock(ch->mu);
    return {ch->NotificationEnabled, ch->Alias};
  }
};

TEST_F(ChannelsTest, FirstChannelGetsIDOneAndDefaults) {
  SomebodyPtr s = CreateActivateSomebody("u");
  auto res = ProcessChannels({"chan-a", "chan-b"}, {}, {{true, "mine"}, {}}, s->ID);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_THAT(res.value(), ElementsAre(1u, 2u));
  EXPECT_EQ(settings(1), std::pair(true, std::string()));
  EXPECT_TRUE(GetChannel(1)->HasMember(s->ID));
  std::shared_lock lock(s->mu);
  EXPECT_TRUE(s->Channels.empty()) << "ProcessChannels leaves the client's list alone";
  EXPECT_TRUE(s->ChannelMetadata.at(1).NotificationEnabled);
  EXPECT_EQ(s->ChannelMetadata.at(1).Alias, "mine");
}

TEST_F(ChannelsTest, ErrorsLeaveNothingCreated) {
  SomebodyPtr s = CreateActivateSomebody("u");
  struct Case {
    std::vector<std::string> uuids;
    std::vector<ChannelMetadata> admin;
    std::vector<SomebodyChannelMetadata> user;
    uint32_t userID;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "b"}, {}, {{}}, s->ID, "channelUUIDs and userMetadata length mismatch"},
      {{"a", "b"}, {{}}, {{}, {}}, s->ID, "channelUUIDs and adminMetadata length mismatch"},
      {{"a"}, {{}}, {}, s->ID, "channelUUIDs and userMetadata length mismatch"},
      {{"a", "b"}, {}, {{}, {}}, 77, "user 77 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto res = ProcessChannels(c.uuids, c.admin, c.user, c.userID);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(GetChannelByUUID("a"), nullptr);
    EXPECT_EQ(GetChannel(1), nullptr);
  }
  std::shared_lock lock(s->mu);
  EXPECT_TRUE(s->ChannelMetadata.empty());
}

TEST_F(ChannelsTest, EmptyListSucceedsWhateverElseIsGiven) {
  auto res = ProcessChannels({}, {{}}, {{}, {}}, 12345);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().empty());
}

TEST_F(ChannelsTest, AdminMetadataReplacesSettingsEvenWhenFalseAndEmpty) {
  SomebodyPtr s = CreateActivateSomebody("u");
  ASSERT_TRUE(ProcessChannels({"c"}, {{true, "Family"}}, {{}}, s->ID).ok());
  EXPECT_EQ(settings(1), std::pair(true, std::string("Family")));

  // No admin list: settings stay.
  ASSERT_TRUE(ProcessChannels({"c"}, {}, {{}}, s->ID).ok());
  EXPECT_EQ(settings(1), std::pair(true, std::string("Family")));

  // Admin entries that are false and empty reset the channel.
  ASSERT_TRUE(ProcessChannels({"c"}, {{false, ""}}, {{}}, s->ID).ok());
  EXPECT_EQ(settings(1), std::pair(false, std::string()));
}

TEST_F(ChannelsTest, BlankPaddedUUIDsMeetOneChannel) {
  utilz::LogLevel = utilz::kLogVerbose;
  SomebodyPtr a = CreateActivateSomebody("a");
  SomebodyPtr b = CreateActivateSomebody("b");
  StdoutCapture out;
  auto ra = ProcessChannels({"  room-1\t"}, {}, {{}}, a->ID);
  auto rb = ProcessChannels({"room-1", "room-1"}, {}, {{}, {}}, b->ID);
  EXPECT_THAT(out.Lines(), ElementsAre("[V][CH] created new channel: room-1"));
  EXPECT_THAT(ra.value(), ElementsAre(1u));
  EXPECT_THAT(rb.value(), ElementsAre(1u, 1u));
  EXPECT_THAT(GetChannel(1)->Members(), ElementsAre(a->ID, b->ID));
  EXPECT_EQ(GetChannelByUUID("room-1")->ID, 1u);
  EXPECT_EQ(GetChannelByUUID("  room-1\t"), nullptr);
}

TEST_F(ChannelsTest, RemovedChannelIsStillSubscribable) {
  SomebodyPtr s = CreateActivateSomebody("u");
  ASSERT_TRUE(ProcessChannels({"gone"}, {}, {{}}, s->ID).ok());
  {
    ChannelPtr ch = GetChannel(1);
    std::unique_lock lock(ch->mu);
    ch->Deleted = true;
  }
  SomebodyPtr t = CreateActivateSomebody("t");
  auto res = ProcessChannels({"gone"}, {}, {{}}, t->ID);
  EXPECT_THAT(res.value(), ElementsAre(1u));
  EXPECT_TRUE(GetChannel(1)->IsDeleted());
  EXPECT_TRUE(GetChannel(1)->HasMember(t->ID));
}

TEST_F(ChannelsTest, ClientHelloTrustedRegistersAndReplacesListAndAlias) {
  utilz::LogLevel = utilz::kLogDebug;
  StdoutCapture out;
  SomebodyPtr s = ClientHelloTrusted("user-1", "auth", "Home relay", {"x", "y"}, {},
                                     {{true, ""}, {false, "why"}});
  ASSERT_NE(s, nullptr);
  SomebodyPtr again = ClientHelloTrusted("user-1", "auth", "", {"y"}, {}, {{}});
  EXPECT_EQ(again, s);
  EXPECT_THAT(out.Lines(),
              ElementsAre("[D][ClientHelloTrusted] Somebody: user-1 AuthChannel: auth RelayAlias: "
                          "Home relay",
                          "[D][ClientHelloTrusted] Somebody: user-1 AuthChannel: auth RelayAlias: "));
  std::shared_lock lock(s->mu);
  EXPECT_THAT(s->Channels, ElementsAre(2u));
  EXPECT_EQ(s->RelayAlias, "");
}

TEST_F(ChannelsTest, ClientHelloTrustedFailureKeepsTheClient) {
  StdoutCapture out;
  EXPECT_EQ(ClientHelloTrusted("user-2", "", "", {"x"}, {}, {}), nullptr);
  EXPECT_THAT(out.Lines(), ElementsAre("[E][ClientHelloTrusted] Failed to process channels: "
                                       "channelUUIDs and userMetadata length mismatch"));
  EXPECT_NE(GetSomebody(1), nullptr);
  EXPECT_EQ(GetChannel(1), nullptr);
}

TEST_F(ChannelsTest, PrintChannelsOneLinePerChannel) {
  SomebodyPtr s = CreateActivateSomebody("u");
  ASSERT_TRUE(ProcessChannels({"c-1"}, {{true, "Fam"}}, {{}}, s->ID).ok());
  StdoutCapture out;
  PrintChannels();
  EXPECT_THAT(out.Lines(),
              ElementsAre("1  {ID:1 Uuid:c-1 NotificationEnabled:true Alias:Fam Somebodys:[1] "
                          "Deleted:false}"));
}

}  // namespace
}  // namespace bloc
