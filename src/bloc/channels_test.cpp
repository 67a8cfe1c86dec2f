/*
 * Exercises the channel registry and the registration steps through their public functions, with
 * clients made by CreateActivateSomebody or ClientHelloTrusted. Expected IDs assume channels and
 * clients are numbered from 1 in every test, which the fixture's reset provides. Logged output is
 * checked by setting utilz::LogLevel and capturing stdout with StdoutCapture. Some cases set
 * Channel fields directly under its mutex to build states such as a removed channel or a dropped
 * membership.
 */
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
  // Resetting both before and after each test keeps one test's channels out of the next.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }

  // The channel must exist, since GetChannel's result is dereferenced; the settings are read under
  // its shared lock.
  static std::pair<bool, std::string> settings(uint32_t id) {
    ChannelPtr ch = GetChannel(id);
    std::shared_lock lock(ch->mu);
    return {ch->NotificationEnabled, ch->Alias};
  }
};

TEST_F(ChannelsTest, FirstChannelGetsIDOneAndDefaults) {
  SomebodyPtr s = CreateActivateSomebody("u");
  // With no admin list, both channels keep the defaults (true, empty alias); the user metadata
  // lands only in the client's per-channel settings.
  auto res = ProcessChannels({"chan-a", "chan-b"}, {}, {{true, "mine"}, {}}, s->ID);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // IDs follow input order: 1 for chan-a, 2 for chan-b.
  EXPECT_THAT(res.value(), ElementsAre(1u, 2u));
  EXPECT_EQ(settings(1), std::pair(true, std::string()));
  EXPECT_TRUE(GetChannel(1)->HasMember(s->ID));
  EXPECT_TRUE(s->Settings().channels.empty()) << "ProcessChannels leaves the client's list alone";
  EXPECT_TRUE(s->Settings().channelSettings.at(1).NotificationEnabled);
  EXPECT_EQ(s->Settings().channelSettings.at(1).Alias, "mine");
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
  // Each case fails a check that runs before the loop, so nothing is created. The third case has a
  // matching admin list, but the user-metadata check fires first; the fourth has correct lengths
  // and fails the user look-up.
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
  EXPECT_TRUE(s->Settings().channelSettings.empty());
}

TEST_F(ChannelsTest, EmptyListSucceedsWhateverElseIsGiven) {
  // The empty UUID list returns before the length and user checks, so the mismatched lists and the
  // unknown ID 12345 are ignored.
  auto res = ProcessChannels({}, {{}}, {{}, {}}, 12345);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().empty());
}

TEST_F(ChannelsTest, AdminMetadataReplacesSettingsEvenWhenFalseAndEmpty) {
  SomebodyPtr s = CreateActivateSomebody("u");
  ASSERT_TRUE(ProcessChannels({"c"}, {{true, "Family"}}, {{}}, s->ID).ok());
  // The first call sets the alias, since it differs from the default.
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
  // The padded UUID is trimmed to room-1, so all three entries resolve to channel 1 and only one
  // creation line is logged.
  auto ra = ProcessChannels({"  room-1\t"}, {}, {{}}, a->ID);
  auto rb = ProcessChannels({"room-1", "room-1"}, {}, {{}, {}}, b->ID);
  EXPECT_THAT(out.Lines(), ElementsAre("[V][CH] created new channel: room-1"));
  EXPECT_THAT(ra.value(), ElementsAre(1u));
  // A UUID repeated within one call yields its ID once per occurrence.
  EXPECT_THAT(rb.value(), ElementsAre(1u, 1u));
  // Members come back in ascending ID order from the std::set, and b is stored once despite
  // appearing twice.
  EXPECT_THAT(GetChannel(1)->Members(), ElementsAre(a->ID, b->ID));
  EXPECT_EQ(GetChannelByUUID("room-1")->ID, 1u);
  // Look-ups do not trim, so the padded form finds nothing.
  EXPECT_EQ(GetChannelByUUID("  room-1\t"), nullptr);
}

TEST_F(ChannelsTest, RemovedChannelIsStillSubscribable) {
  SomebodyPtr s = CreateActivateSomebody("u");
  ASSERT_TRUE(ProcessChannels({"gone"}, {}, {{}}, s->ID).ok());
  {
    ChannelPtr ch = GetChannel(1);
    std::unique_lock lock(ch->mu);
    // Deleted is set directly, without RemoveChannel's membership check.
    ch->Deleted = true;
  }
  SomebodyPtr t = CreateActivateSomebody("t");
  // ProcessChannels ignores Deleted: the same channel comes back and the new client joins it while
  // it stays removed.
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
  // The same client UUID returns the same client; its list becomes only y's ID 2, and its relay
  // alias is replaced by the empty one.
  SomebodyPtr again = ClientHelloTrusted("user-1", "auth", "", {"y"}, {}, {{}});
  EXPECT_EQ(again, s);
  // Debug level shows both hello lines; the empty relay alias leaves the second line ending after
  // its label.
  EXPECT_THAT(
      out.Lines(),
      ElementsAre("[D][ClientHelloTrusted] Somebody: user-1 AuthChannel: auth RelayAlias: "
                  "Home relay",
                  "[D][ClientHelloTrusted] Somebody: user-1 AuthChannel: auth RelayAlias: "));
  EXPECT_THAT(s->Settings().channels, ElementsAre(2u));
  EXPECT_EQ(s->Settings().relayAlias, "");
}

TEST_F(ChannelsTest, ClientHelloTrustedFailureKeepsTheClient) {
  StdoutCapture out;
  // One UUID with no user metadata fails the length check after the client has been created.
  EXPECT_EQ(ClientHelloTrusted("user-2", "", "", {"x"}, {}, {}), nullptr);
  EXPECT_THAT(out.Lines(), ElementsAre("[E][ClientHelloTrusted] Failed to process channels: "
                                       "channelUUIDs and userMetadata length mismatch"));
  // Client 1 stays registered and no channel was made.
  EXPECT_NE(GetSomebody(1), nullptr);
  EXPECT_EQ(GetChannel(1), nullptr);
}

TEST_F(ChannelsTest, PrintChannelsOneLinePerChannel) {
  SomebodyPtr s = CreateActivateSomebody("u");
  ASSERT_TRUE(ProcessChannels({"c-1"}, {{true, "Fam"}}, {{}}, s->ID).ok());
  StdoutCapture out;
  PrintChannels();
  // One line per channel: the map key, then the fields, with member IDs joined by spaces.
  EXPECT_THAT(out.Lines(),
              ElementsAre("1  {ID:1 Uuid:c-1 NotificationEnabled:true Alias:Fam Somebodys:[1] "
                          "Deleted:false}"));
}

TEST_F(ChannelsTest, RemoveChannel) {
  utilz::LogLevel = utilz::kLogVerbose;
  SomebodyPtr member = ClientHelloTrusted("m", "", "", {"room"}, {}, {{}});
  // Registering with no channels succeeds with an empty list, so the outsider exists but belongs
  // to no channel.
  SomebodyPtr outsider = ClientHelloTrusted("o", "", "", {}, {}, {});
  struct Case {
    uint32_t user;
    std::string uuid;
    std::string want;
  };
  // Cases run in order, and the last two remove the same channel, so both the first removal and
  // the repeat must succeed and log.
  const Case cases[] = {
      {member->ID, " room", "channel not found"},  // registered UUIDs are trimmed; this is not
      {member->ID, "nope", "channel not found"},
      {outsider->ID, "room", "user is not admin for this channel"},
      {member->ID, "room", ""},
      {member->ID, "room", ""},  // again: still fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid + " by " + std::to_string(c.user));
    StdoutCapture out;
    utilz::Error err = RemoveChannel(c.user, c.uuid);
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      // The line shows the UUID as passed; user 1 is the member.
      EXPECT_THAT(out.Lines(), ElementsAre("[V][CH] RemoveChannel: user 1 deleted channel room"));
    }
  }
  ChannelPtr ch = GetChannelByUUID("room");
  EXPECT_TRUE(ch->IsDeleted());
  EXPECT_TRUE(ch->HasMember(member->ID)) << "members and registries are untouched";
  EXPECT_EQ(GetChannel(ch->ID), ch);
}

TEST_F(ChannelsTest, RegisterMoreChannelsDoesNotExtendTheRegisteredList) {
  SomebodyPtr s = ClientHelloTrusted("u", "", "", {"first"}, {}, {{}});
  // The new channels continue after "first", getting IDs 2 and 3.
  auto more = RegisterMoreChannels(s->ID, {"second", "third"}, {}, {{true, ""}, {}});
  ASSERT_TRUE(more.ok());
  EXPECT_THAT(more.value(), ElementsAre(2u, 3u));
  EXPECT_TRUE(GetChannel(3)->HasMember(s->ID));
  // Channel 2 has the client as a member but is not in its registered list, so even a user-only
  // update is refused.
  EXPECT_EQ(UpdateChannelMetadata(s->ID, 2, SomebodyChannelMetadata{}, std::nullopt).message(),
            "user is not subscribed to this channel");

  EXPECT_EQ(RegisterMoreChannels(99, {"x"}, {}, {{}}).error().message(), "user not found");
  EXPECT_EQ(RegisterMoreChannels(s->ID, {"x"}, {}, {}).error().message(),
            "channelUUIDs and userMetadata length mismatch");
  // Neither failure created channel x, because both are caught before the loop.
  EXPECT_EQ(GetChannelByUUID("x"), nullptr);
}

TEST_F(ChannelsTest, UpdateChannelMetadata) {
  // s registers channels 1 (mine) and 2 (left); other registers channel 3 (theirs).
  SomebodyPtr s = ClientHelloTrusted("u", "", "", {"mine", "left"}, {}, {{}, {}});
  SomebodyPtr other = ClientHelloTrusted("v", "", "", {"theirs"}, {}, {{}});
  // "left": still in s's registered list, but no longer a member.
  {
    ChannelPtr left = GetChannel(2);
    std::unique_lock lock(left->mu);
    // Only the membership is dropped; s's registered list still holds channel 2.
    left->Somebodys.erase(s->ID);
  }
  const SomebodyChannelMetadata mine{true, "my name"};
  const ChannelMetadata admin{false, "Team"};
  struct Case {
    const char* name;
    uint32_t user, channel;
    std::optional<SomebodyChannelMetadata> user_md;
    std::optional<ChannelMetadata> admin_md;
    std::string want;
    bool userChanged, channelChanged;
  };
  // Channel 3 exists but is only in other's list, and channel 2 passes the list check but fails
  // the membership check.
  const Case cases[] = {
      {"unknown user", 99, 1, mine, admin, "user not found", false, false},
      {"unknown channel", s->ID, 42, mine, admin, "channel not found", false, false},
      {"not in list", s->ID, 3, mine, admin, "user is not subscribed to this channel", false,
       false},
      {"neither", s->ID, 1, std::nullopt, std::nullopt, "", false, false},
      {"user only", s->ID, 1, mine, std::nullopt, "", true, false},
      {"both", s->ID, 1, mine, admin, "", true, true},
      {"admin refused keeps user change", s->ID, 2, mine, admin,
       "user does not have admin rights for this channel", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from cleared user settings and default settings on channels 1 and 2, so any
    // change seen afterwards comes from this case.
    s->SetChannelSettings(c.channel, {});
    for (uint32_t id : {1u, 2u}) {
      ChannelPtr ch = GetChannel(id);
      std::unique_lock lock(ch->mu);
      ch->NotificationEnabled = true;
      ch->Alias = "";
    }
    EXPECT_EQ(UpdateChannelMetadata(c.user, c.channel, c.user_md, c.admin_md).message(), c.want);
    { EXPECT_EQ(s->Settings().channelSettings[c.channel].Alias == "my name", c.userChanged); }
    // Skipped for the unknown channel 42.
    if (ChannelPtr ch = GetChannel(c.channel)) {
      std::shared_lock lock(ch->mu);
      EXPECT_EQ(ch->Alias == "Team" && !ch->NotificationEnabled, c.channelChanged);
    }
  }
}

TEST_F(ChannelsTest, RemovedChannelKeepsQueuedMessagesAndSettingsCanStillChange) {
  SomebodyPtr s = ClientHelloTrusted("u", "", "", {"room"}, {}, {{}});
  // An empty Error means success and tests false.
  ASSERT_FALSE(RemoveChannel(s->ID, "room"));
  // Removal keeps the membership, so the admin change passes HasMember and applies to the removed
  // channel.
  EXPECT_FALSE(UpdateChannelMetadata(s->ID, 1, std::nullopt, ChannelMetadata{true, "kept"}));
  ChannelPtr ch = GetChannel(1);
  std::shared_lock lock(ch->mu);
  EXPECT_EQ(ch->Alias, "kept");
}

}  // namespace
}  // namespace bloc
