/*
 * Tests snapshot export and import against the live registry, which is reset before and after each
 * test. A fixture builds a small known registry whose JSON form is compared byte for byte, and
 * TimeZone switches TZ to pin the offset in exported_at. Round trips, the import refusal rules,
 * size and version limits, file permissions, a write cut short by a file size limit, and missing
 * files are each checked through registry lookups and captured log output.
 */
#include "bloc/persist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/somebody.h"
#include "persistence/persistence.pb.h"
#include "tests/support/capture.h"
#include "utilz/files.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::StdoutCapture;

// A fixed export time keeps the JSON reproducible; every expected exported_at string is this
// instant shifted by the test's zone offset.
const auto kExportTime = std::chrono::system_clock::from_time_t(1797323400);  // 2026-12-15 08:30Z

// Sets the process's time zone for one test.
class TimeZone {
 public:
  // tzset makes the C library reread TZ, so the export's localtime_r sees the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the earlier TZ, or unsets it when there was none, so later tests see the process's
  // own zone again.
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset before the test, which tells the destructor to unset it again.
  std::optional<std::string> old_;
};

class PersistTest : public ::testing::Test {
 protected:
  // The registry is shared process state, so it is reset here and again in TearDown to keep tests
  // independent.
  void SetUp() override {
    ResetForTest();
    // Logging is off by default; tests that check log lines raise the level themselves.
    utilz::LogLevel = utilz::kLogNone;
    Config.RelayID = "relay-x";
    // A per-test directory named by process ID and test name, so parallel or repeated runs don't
    // share files; removed first in case an earlier run left it behind.
    dir_ = fs::temp_directory_path() /
           ("persist-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ResetForTest();
  }

  // Two channels and two clients:
  //   chan-a (notifications on, alias "Family <&>"): alice, bob
  //   chan-b (notifications off, deleted): alice
  //   alice: token "tok", relay alias "Home", numbers next 5 / acked 3, her own
  //          settings for chan-a only
  //   bob: no token, no alias
  void knownRegistry() {
    ClientHelloTrusted("alice", "", "Home", {"chan-a", "chan-b"},
                       {{true, "Family <&>"}, {false, ""}}, {{true, "fam"}, {false, ""}});
    ClientHelloTrusted("bob", "", "", {"chan-a"}, {}, {{false, ""}});
    SomebodyPtr alice = CreateActivateSomebody("alice");
    SomebodySettings st = alice->Settings();
    st.fcmToken = "tok";
    // Drops alice's own settings for chan-b, yet the export still writes a metadata entry for it
    // with defaults.
    st.channelSettings.erase(GetChannelByUUID("chan-b")->ID);
    alice->RestoreSettings(std::move(st));
    // next 5 and acked 3 are what the JSON expects and what the round trip must restore.
    alice->delivery->RestoreNumbers(5, 3);
    // An empty Error means success; alice stays listed on chan-b and chan-b on alice, as the
    // expected JSON shows.
    ASSERT_FALSE(RemoveChannel(alice->ID, "chan-b"));
  }

  // A nested sub folder, so the export has to create the parent directory.
  std::string base() const { return (dir_ / "sub" / "state").string(); }

  fs::path dir_;
};

// An empty registry still writes both arrays, empty rather than left out, and in UTC the time ends
// in "Z".
constexpr char kEmptyJSON[] = R"({
  "version": 1,
  "relay_id": "relay-x",
  "exported_at_unix": 1797323400,
  "exported_at": "2026-12-15T08:30:00Z",
  "somebodies": [],
  "channels": []
})";

TEST_F(PersistTest, EmptyRelay) {
  TimeZone utc("UTC");
  auto bytes = ExportStateBytes(kExportTime);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(bytes.value().json, kEmptyJSON);
  // Without clients or channels the protobuf holds only the three header fields, so it must equal
  // this message's serialization.
  persistence::RelayStateExport only;
  only.set_version(1);
  only.set_relay_id("relay-x");
  only.set_exported_at_unix(1797323400);
  EXPECT_EQ(bytes.value().protobuf, only.SerializeAsString());
}

// The JSON form of a known registry, byte for byte: member order, keys left out when
// empty, escaping of <, > and &, two-space indentation. (Records follow the
// registries' own order.)
constexpr char kKnownJSON[] = R"({
  "version": 1,
  "relay_id": "relay-x",
  "exported_at_unix": 1797323400,
  "exported_at": "2026-12-15T14:00:00+05:30",
  "somebodies": [
    {
      "suid": "bob",
      "channels": [
        {
          "channel_uuid": "chan-a",
          "metadata": {
            "notification_enabled": false
          }
        }
      ],
      "last_acked_seq": 0,
      "next_seq": 1
    },
    {
      "suid": "alice",
      "fcm_token": "tok",
      "relay_alias": "Home",
      "channels": [
        {
          "channel_uuid": "chan-a",
          "metadata": {
            "notification_enabled": true,
            "alias": "fam"
          }
        },
        {
          "channel_uuid": "chan-b",
          "metadata": {
            "notification_enabled": false
          }
        }
      ],
      "last_acked_seq": 3,
      "next_seq": 5
    }
  ],
  "channels": [
    {
      "uuid": "chan-b",
      "notification_enabled": false,
      "somebody_suids": [
        "alice"
      ],
      "deleted": true
    },
    {
      "uuid": "chan-a",
      "notification_enabled": true,
      "alias": "Family \u003c\u0026\u003e",
      "somebody_suids": [
        "alice",
        "bob"
      ]
    }
  ]
})";

TEST_F(PersistTest, KnownRegistryByteForByte) {
  knownRegistry();
  // POSIX TZ offsets count west of UTC, so -5:30 is five and a half hours east: 08:30 plus 5:30
  // gives "14:00:00+05:30".
  TimeZone india("<+0530>-5:30");
  auto bytes = ExportStateBytes(kExportTime);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(bytes.value().json, kKnownJSON);

  persistence::RelayStateExport pb;
  ASSERT_TRUE(pb.ParseFromString(bytes.value().protobuf));
  ASSERT_EQ(pb.somebodies_size(), 2);
  // Every channel entry carries metadata, also when it holds only defaults.
  EXPECT_TRUE(pb.somebodies(1).channels(1).has_metadata());
}

TEST_F(PersistTest, ExportTimeInTheLocalZone) {
  // "<-03>3" is three hours west, 08:30 minus 3:00 giving 05:30 at -03:00; "<+0545>-5:45" is an
  // offset of 20700 seconds, split into 5 hours and 2700 / 60 = 45 minutes.
  struct Case {
    const char* tz;
    const char* want;
  } const cases[] = {
      {"UTC", "2026-12-15T08:30:00Z"},
      {"<-03>3", "2026-12-15T05:30:00-03:00"},
      {"<+0545>-5:45", "2026-12-15T14:15:00+05:45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TimeZone tz(c.tz);
    auto bytes = ExportStateBytes(kExportTime);
    ASSERT_TRUE(bytes.ok());
    EXPECT_THAT(bytes.value().json, HasSubstr(std::string("\"exported_at\": \"") + c.want + "\""));
  }
}

TEST_F(PersistTest, RoundTripRestoresRegistryAndNumbers) {
  knownRegistry();
  // Exported at the current time; only the registry's contents matter here.
  auto bytes = ExportStateBytes();
  ASSERT_TRUE(bytes.ok());
  // Empties the registry, as a restart would, before importing.
  ResetForTest();
  // An ID already in use before the import: imported records take the next ones.
  CreateActivateSomebody("someone-else");

  StdoutCapture out;
  utilz::LogLevel = utilz::kLogProduction;
  // An empty Error means the import succeeded.
  ASSERT_FALSE(ImportStateBytes(bytes.value().protobuf));
  EXPECT_THAT(out.Lines(), ElementsAre(HasSubstr("[P][PERSIST] Imported state: 2 somebodies, 2 "
                                                 "channels (from relay_id=relay-x, exported_at=")));

  // Looked up through CreateActivateSomebody, which the test expects to return the imported alice
  // rather than a fresh client.
  SomebodyPtr alice = GetSomebody(CreateActivateSomebody("alice")->ID);
  ChannelPtr a = GetChannelByUUID("chan-a"), b = GetChannelByUUID("chan-b");
  ASSERT_TRUE(alice && a && b);
  // someone-else took the first ID after the reset, so alice's ID must come later.
  EXPECT_GT(alice->ID, 1u) << "fresh IDs from the registry's counter";
  EXPECT_TRUE(b->IsDeleted());
  EXPECT_FALSE(a->IsDeleted());
  {
    EXPECT_EQ(alice->Settings().fcmToken, "tok");
    EXPECT_EQ(alice->Settings().relayAlias, "Home");
    EXPECT_THAT(alice->Settings().channels, ElementsAre(a->ID, b->ID));
    ASSERT_EQ(alice->Settings().channelSettings.count(a->ID), 1u);
    EXPECT_EQ(alice->Settings().channelSettings.at(a->ID).Alias, "fam");
    // The export always writes metadata, so the import recreates an entry for chan-b.
    EXPECT_EQ(alice->Settings().channelSettings.count(b->ID), 1u);
  }
  { EXPECT_EQ(a->Alias, "Family <&>"); }
  EXPECT_THAT(a->Members(), UnorderedElementsAre(alice->ID, CreateActivateSomebody("bob")->ID));
  EXPECT_EQ(alice->delivery->LastAckedSeq(), 3u);
  // Accepting a message numbers it with the restored next value, 5, not 1.
  alice->delivery->Accept(std::make_shared<Message>());
  EXPECT_EQ(alice->delivery->Queued().at(0).Seq, 5u) << "the next number is the restored one";
}

TEST_F(PersistTest, ImportRules) {
  persistence::RelayStateExport file;
  file.set_relay_id("other");
  auto* ch = file.add_channels();
  ch->set_uuid("room");
  ch->add_somebody_suids("carol");
  ch->add_somebody_suids("ghost");  // not among the file's clients
  ch->add_somebody_suids("dave");
  auto* carol = file.add_somebodies();
  carol->set_suid("carol");
  carol->set_relay_alias("from file");
  carol->add_channels()->set_channel_uuid("room");  // no metadata: no settings entry
  carol->add_channels()->set_channel_uuid("elsewhere");
  auto* dave = file.add_somebodies();
  dave->set_suid("dave");
  // version is left unset, so it decodes as 0, which import accepts.
  const std::string v0 = file.SerializeAsString();  // no version field: accepted

  // dave exists already with settings of his own, and no channels.
  SomebodyPtr existing = CreateActivateSomebody("dave");
  // dave's own alias must survive the import, since existing clients are skipped.
  existing->SetRelayAlias("mine");

  // Debug level, so the skip lines logged with Logd are captured too.
  utilz::LogLevel = utilz::kLogDebug;
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    ASSERT_FALSE(ImportStateBytes(v0));
    lines = out.Lines();
  }
  EXPECT_THAT(lines, Contains("[D][PERSIST] Somebody carol references unknown channel elsewhere, "
                              "skipping channel"));
  EXPECT_THAT(lines, Contains("[D][PERSIST] Skipping somebody dave (already exists)"));
  SomebodyPtr c = CreateActivateSomebody("carol");
  ChannelPtr room = GetChannelByUUID("room");
  {
    // "elsewhere" matches no channel in the file, so only room is kept.
    EXPECT_THAT(c->Settings().channels, ElementsAre(room->ID));
    EXPECT_THAT(c->Settings().channelSettings, IsEmpty());
  }
  EXPECT_EQ(c->delivery->NextSeq(), 1u) << "a snapshot without numbers starts at 1";
  {
    EXPECT_EQ(existing->Settings().relayAlias, "mine") << "an existing client keeps its settings";
    EXPECT_THAT(existing->Settings().channels, IsEmpty());
  }
  // dave gets the membership although his record was skipped; ghost has no client record and is
  // left out.
  EXPECT_THAT(room->Members(), UnorderedElementsAre(c->ID, existing->ID));

  // The same file again creates nothing and only re-adds memberships.
  utilz::LogLevel = utilz::kLogProduction;
  StdoutCapture out;
  ASSERT_FALSE(ImportStateBytes(v0));
  // Everything exists now, so both counts are 0; exported_at is 0 because the file never set it.
  EXPECT_THAT(out.Lines(), ElementsAre("[P][PERSIST] Imported state: 0 somebodies, 0 channels "
                                       "(from relay_id=other, exported_at=0)"));
  // Only carol and dave: the second import created no one.
  EXPECT_EQ(AllSomebodys().size(), 2u);

  // Version 2 and undecodable bytes change nothing.
  file.set_version(2);
  // A new UUID shows whether anything from the refused file was applied.
  file.mutable_channels(0)->set_uuid("new-room");
  utilz::Error err = ImportStateBytes(file.SerializeAsString());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported export version 2 (max supported: 1)");
  // Bytes that do not parse as a RelayStateExport.
  err = ImportStateBytes("\xff\xff garbage");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to unmarshal state: ")) << err.message();
  EXPECT_EQ(GetChannelByUUID("new-room"), nullptr);
  // Only room remains: neither refused input added a channel.
  EXPECT_EQ(AllChannels().size(), 1u);
}

// Records a snapshot cannot be trusted with are refused one by one, and the rest is
// restored; no number wraps, no entry is doubled, nothing is left behind.
TEST_F(PersistTest, UntrustworthyRecordsAreRefusedOneByOne) {
  // kMax sits at the wrap, and kMaxSnapshotSeq + 1 just above the bound. "no numbers" has next 0
  // and reads back as 1; "ahead-0" has next 0, which makes the bound 1, so acked 1 is refused.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    std::string suid;
    uint64_t next, acked;
    std::string logged;  // empty: the record is restored
  } cases[] = {
      {"fine", "ok-1", 7, 6, ""},
      {"no numbers", "ok-2", 0, 0, ""},
      {"next_seq at the wrap", "wrap", kMax, 0, "Refusing somebody record wrap: next_seq"},
      {"next_seq just above the bound", "big", kMaxSnapshotSeq + 1, 0,
       "Refusing somebody record big: next_seq"},
      {"acknowledged past next_seq", "ahead", 5, 9,
       "Refusing somebody record ahead: last_acked_seq 9 is not below next_seq 5"},
      {"acknowledged without numbers", "ahead-0", 0, 1,
       "Refusing somebody record ahead-0: last_acked_seq 1 is not below next_seq 0"},
      {"empty suid", "", 1, 0, "Refusing somebody record : empty suid"},
  };
  persistence::RelayStateExport file;
  // Three channel records: the second equals the first once trimmed and the third trims to empty,
  // so exactly one channel should remain.
  file.add_channels()->set_uuid("  room  ");
  file.add_channels()->set_uuid("room");  // the same once trimmed
  file.add_channels()->set_uuid(" ");
  for (const Case& c : cases) {
    auto* r = file.add_somebodies();
    r->set_suid(c.suid);
    r->set_next_seq(c.next);
    r->set_last_acked_seq(c.acked);
    // Each client lists room twice, the second time with a leading space, so trimming turns it
    // into a duplicate that is dropped.
    r->add_channels()->set_channel_uuid("room");
    r->add_channels()->set_channel_uuid(" room");  // a duplicate entry
    // Every SUID, refused ones included, is listed on room; only restored clients may end up as
    // members.
    file.mutable_channels(0)->add_somebody_suids(c.suid);
  }
  utilz::LogLevel = utilz::kLogProduction;
  std::string log;
  {
    StdoutCapture out;
    ASSERT_FALSE(ImportStateBytes(file.SerializeAsString()));
    // The whole output is kept as one string for substring checks.
    log = out.Take();
  }
  EXPECT_THAT(log, HasSubstr("Refusing channel record room: listed twice"));
  EXPECT_THAT(log, HasSubstr("Refusing channel record: empty uuid"));
  EXPECT_THAT(log, HasSubstr("Somebody ok-1 lists channel room twice, keeping the first"));
  ASSERT_EQ(AllChannels().size(), 1u);
  ChannelPtr room = GetChannelByUUID("room");
  ASSERT_NE(room, nullptr);
  std::vector<uint32_t> restored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    for (const SomebodyPtr& s : AllSomebodys()) {
      if (s->SUID != c.suid) continue;
      found = true;
      restored.push_back(s->ID);
      EXPECT_THAT(s->Settings().channels, ElementsAre(room->ID));
      // next 0 reads back as 1; every other restored number is unchanged.
      EXPECT_EQ(s->delivery->NextSeq(), std::max<uint64_t>(c.next, 1));
      EXPECT_EQ(s->delivery->LastAckedSeq(), c.acked);
    }
    // A case with an expected log line must be missing from the registry, and a case without one
    // must be present.
    EXPECT_EQ(found, c.logged.empty());
    if (!c.logged.empty()) {
      EXPECT_THAT(log, HasSubstr("[E][PERSIST] " + c.logged));
    }
  }
  // room's members are exactly the restored clients, no more.
  EXPECT_THAT(room->Members(), testing::UnorderedElementsAreArray(restored));
  EXPECT_EQ(AllSomebodys().size(), restored.size());

  // A restored client acknowledges and numbers on: nothing wrapped, nothing stuck.
  for (const SomebodyPtr& s : AllSomebodys()) {
    const uint64_t next = s->delivery->NextSeq();
    // Acknowledging up to next - 1 must return 0 and move LastAckedSeq there: for ok-1 that is 6,
    // already acknowledged; for ok-2, whose next became 1, it is 0.
    EXPECT_EQ(s->AckMessagesUpTo(next - 1), 0u);
    EXPECT_EQ(s->delivery->LastAckedSeq(), next - 1);
  }
}

// A file larger than the bound is refused before it is read.
TEST_F(PersistTest, OversizedSnapshotIsNotRead) {
  fs::create_directories(dir_);
  const std::string path = (dir_ / "big").string();
  {
    std::ofstream f(path + ".pb", std::ios::binary);
    // Seeking to kMaxStateFileBytes and writing one byte makes the file exactly one byte over the
    // limit without writing the bytes before it.
    f.seekp(static_cast<std::streamoff>(kMaxStateFileBytes));
    f.put('\0');
  }
  utilz::Error err = ImportStateFromFile(path);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("file is larger than"));
  // Nothing was imported.
  EXPECT_TRUE(AllSomebodys().empty());
}

TEST_F(PersistTest, FilesAreOwnerOnlyAndAFailedExportKeepsThePreviousSnapshot) {
  knownRegistry();
  ASSERT_FALSE(ExportStateToFile(base()));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  // The directory is created 0755 and both files 0600, as writeFiles asks.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const char* ext : {".json", ".pb"}) {
    ASSERT_EQ(::stat((base() + ext).c_str(), &st), 0) << ext;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  const std::string before = utilz::ReadFile(base() + ".pb").value();

  // A write that fails midway (file size limit) leaves the old snapshot whole.
  CreateActivateSomebody("one-more");
  struct rlimit oldLimit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  // SIGXFSZ is ignored, so going over the limit makes the write fail with an error instead of
  // ending the process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = oldLimit;
  // 64 bytes is less than the JSON, which is written first, so that write fails and the .pb file
  // is never touched.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  utilz::Error err = ExportStateToFile(base());
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to write state files: failed to write " + base() +
                                        ".json: "))
      << err.message();
  EXPECT_EQ(utilz::ReadFile(base() + ".pb").value(), before);
  // Exactly the two snapshot files: the failed write left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 2)
      << "no temporary file left behind";

  // A registry that cannot be exported writes nothing.
  SomebodyPtr broken = CreateActivateSomebody("broken");
  SomebodySettings unknownChannel = broken->Settings();
  // ID 999 has no channel, so the export fails before anything is written.
  unknownChannel.channels.push_back(999);
  broken->RestoreSettings(std::move(unknownChannel));
  err = ExportStateToFile(base());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to export state: somebody broken references unknown channel "
            "ID 999");
  EXPECT_EQ(utilz::ReadFile(base() + ".pb").value(), before);

  // The snapshot reads back.
  ResetForTest();
  // The snapshot taken before one-more and broken holds alice and bob, so two clients come back.
  ASSERT_FALSE(ImportStateFromFile(base()));
  EXPECT_EQ(AllSomebodys().size(), 2u);
}

TEST_F(PersistTest, ImportFromMissingFiles) {
  utilz::LogLevel = utilz::kLogProduction;
  StdoutCapture out;
  // The missing file is only logged, and no error is returned.
  EXPECT_FALSE(ImportStateFromFileIfExists(base()));
  EXPECT_THAT(out.Lines(),
              ElementsAre("[P][PERSIST] No state file found at " + base() + ".pb, starting fresh"));
  // Without the IfExists wrapper the missing file is an error, worded by ReadRegularFile.
  utilz::Error err = ImportStateFromFile(base());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to read state file " + base() + ".pb: open " + base() +
                               ".pb: no such file or directory");
  EXPECT_TRUE(AllSomebodys().empty());
}

}  // namespace
}  // namespace bloc
