/*
 * Exercises SqliteStore against real files in a temporary folder for each test. The tests cover
 * round trips of clients, channels and messages, and how acknowledgements, client removals and
 * drops change what Load reports. They also check refusal of foreign, damaged, locked, misowned or
 * over-permissive files, and rollback of a batch that overflows a page limit. Stores come from the
 * fixture's open helper, which fails the test on any Open error. Scoping a store in braces closes
 * it and releases its lock before the next open.
 */
#include "store/sqlite_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace store {
namespace {

namespace fs = std::filesystem;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process ID and the test name, so separate runs and tests never
    // share files. The store sits under a state folder that does not exist yet, so Open has to
    // create it.
    dir_ = fs::temp_directory_path() /
           fmt::format("orv-store-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run with the same name.
    fs::remove_all(dir_);
    path_ = (dir_ / "state" / "relay.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns null after recording a failure, so callers ASSERT_TRUE on the pointer before using it.
  std::unique_ptr<SqliteStore> open(SqliteOptions o = {}) {
    auto s = SqliteStore::Open(path_, o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  fs::path dir_;
  std::string path_;
};

// Fixed header fields let tests check them after a reload; only the payload varies.
bloc::MessagePtr message(std::string data) {
  auto m = std::make_shared<bloc::Message>();
  m->FromRlyUserId = 1;
  m->ToRlyChanId = 7;
  m->Options = 2;
  m->SenderUuid = "sender-uuid";
  m->SenderCounter = 99;
  m->Data = std::make_shared<const std::string>(std::move(data));
  return m;
}

TEST_F(SqliteStoreTest, RoundTripsStateAndCreatesOwnerOnlyFiles) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    auto empty = s->Load();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().clients.empty());

    bloc::StoreBatch b;
    bloc::StoredClient c;
    c.id = 3;
    c.suid = "suid-3";
    c.relayAlias = "alias";
    c.fcmToken = "tok";
    c.fcmTokenError = true;
    c.channels = {7};
    c.channelSettings = {{7, true, "mine"}};
    c.certFingerprint = "ab12";
    c.nextSeq = 5;
    c.lastAckedSeq = 1;
    b.putClients.push_back(c);
    // A client with only id and suid keeps the defaults, including an acknowledged number of 0.
    b.putClients.push_back({.id = 4, .suid = "suid-4"});
    b.putChannels.push_back({7, "chan-uuid", false, "room", true, {3, 4}});
    // One record shared by two recipients, with a payload holding every byte value.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // Client 3 has acknowledged 1 and client 4 has acknowledged 0, so entries (3,2) and (4,1) are
    // both above their clients' numbers and stay queued.
    b.messages.push_back({10, message(bytes), {{3, 2}, {4, 1}}});
    b.messages.push_back({11, message("second"), {{3, 3}}});
    ASSERT_FALSE(s->Commit(b));
  }
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving only the permissions, which must be owner read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto s = open();
  ASSERT_TRUE(s);
  auto got = s->Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  const bloc::StoreContents& c = got.value();
  ASSERT_EQ(c.clients.size(), 2u);
  EXPECT_EQ(c.clients[0].suid, "suid-3");
  EXPECT_EQ(c.clients[0].fcmToken, "tok");
  EXPECT_TRUE(c.clients[0].fcmTokenError);
  EXPECT_EQ(c.clients[0].channels, std::vector<uint32_t>{7});
  ASSERT_EQ(c.clients[0].channelSettings.size(), 1u);
  EXPECT_EQ(c.clients[0].channelSettings[0].alias, "mine");
  EXPECT_EQ(c.clients[0].certFingerprint, "ab12");
  EXPECT_EQ(c.clients[0].nextSeq, 5u);
  ASSERT_EQ(c.channels.size(), 1u);
  EXPECT_EQ(c.channels[0].uuid, "chan-uuid");
  EXPECT_TRUE(c.channels[0].deleted);
  EXPECT_EQ(c.channels[0].members, (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].first, 10u);
  EXPECT_EQ(c.messages[0].second->Data->size(), 256u);
  EXPECT_EQ(c.messages[0].second->SenderUuid, "sender-uuid");
  EXPECT_EQ(c.maxMessageID, 11u);
  // There are three entries in client-then-number order: (3,2) and (3,3) for client 3, then (4,1).
  ASSERT_EQ(c.queue.size(), 3u);
  EXPECT_EQ(c.queue[0].clientID, 3u);
  EXPECT_EQ(c.queue[0].seq, 2u);
  EXPECT_EQ(c.queue[1].seq, 3u);
  EXPECT_EQ(c.queue[2].clientID, 4u);
}

TEST_F(SqliteStoreTest, AcknowledgementsAndRemovalsDropRecordsNobodyNeeds) {
  auto s = open();
  ASSERT_TRUE(s);
  bloc::StoreBatch b;
  b.putClients.push_back({.id = 1, .suid = "a"});
  b.putClients.push_back({.id = 2, .suid = "b"});
  b.messages.push_back({1, message("shared"), {{1, 1}, {2, 1}}});
  b.messages.push_back({2, message("own"), {{1, 2}}});
  ASSERT_FALSE(s->Commit(b));

  bloc::StoreBatch ack;
  // Client 1 acknowledges through 2, covering both of its entries. Message 2 loses its only entry
  // and becomes unreferenced, while message 1 keeps client 2's entry.
  ack.acks.push_back({1, 2});
  ASSERT_FALSE(s->Commit(ack));
  auto got = s->Load();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().queue.size(), 1u);
  EXPECT_EQ(got.value().queue[0].clientID, 2u);
  ASSERT_EQ(got.value().messages.size(), 1u);  // "own" is done, "shared" still has client 2
  EXPECT_EQ(got.value().messages[0].first, 1u);
  EXPECT_THAT(got.value().unreferenced, ::testing::ElementsAre(2u));
  EXPECT_EQ(got.value().clients[0].lastAckedSeq, 2u);

  // A removed client's entries are not part of any queue either.
  bloc::StoreBatch remove;
  // With client 2 gone, its entry no longer counts, so message 1 joins message 2 as unreferenced
  // although both rows remain.
  remove.removeClients.push_back(2);
  ASSERT_FALSE(s->Commit(remove));
  got = s->Load();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().queue.empty());
  EXPECT_TRUE(got.value().messages.empty());
  EXPECT_THAT(got.value().unreferenced, ::testing::ElementsAre(1u, 2u));
  EXPECT_EQ(got.value().clients.size(), 1u);

  bloc::StoreBatch drop;
  // Only dropping removes rows, and with none left maxMessageID falls back to 0.
  drop.dropMessages = {1, 2};
  ASSERT_FALSE(s->Commit(drop));
  got = s->Load();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().unreferenced.empty());
  EXPECT_EQ(got.value().maxMessageID, 0u);
}

TEST_F(SqliteStoreTest, RefusesForeignDamagedAndLockedFiles) {
  fs::create_directories(dir_ / "state");
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  // The real SQLite header string followed by filler bytes: the file looks like a database at
  // first, but its content is not valid.
  std::string header = "SQLite format 3";
  header.push_back('\0');
  const Case cases[] = {
      {"text file", "not a database at all, just some text to fill the header page......",
       "not a database"},
      {"damaged database", header + std::string(200, '\x7f'), "store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream f(path_, std::ios::binary | std::ios::trunc);
      f << c.content;
    }
    // The file is made owner-only so that Open does not refuse it for its mode before SQLite reads
    // it.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    auto s = SqliteStore::Open(path_);
    std::string msg;
    // A damaged file may pass Open and fail only when Load reads its tables. Either way, the error
    // must name the problem.
    if (s.ok()) {
      auto loaded = s.value()->Load();
      ASSERT_FALSE(loaded.ok());
      msg = loaded.error().message();
    } else {
      msg = s.error().message();
    }
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // The file is left as it was.
    std::ifstream f(path_, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, c.content);
  }

  fs::remove(path_);
  {
    // Another relay's schema version.
    auto s = open();
    // Creates a fresh store and closes it at the end of the block, so a plain SQLite connection
    // can edit it.
    ASSERT_TRUE(s);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Raises user_version outside the store, as a relay with another schema would.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto s = SqliteStore::Open(path_);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("unsupported schema version 7"), std::string::npos);
  }

  fs::remove(path_);
  // flock locks belong to the open file description, so a second Open in the same process
  // conflicts just as another process would.
  auto first = open();
  ASSERT_TRUE(first);
  auto second = SqliteStore::Open(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("in use by another process"), std::string::npos)
      << second.error().message();
}

// A store file, or its WAL or shared-memory file, that others may read or write or that
// another user owns is refused with the command that fixes it; the owner-only store opens.
TEST_F(SqliteStoreTest, RefusesFilesOthersCanReachOrOwn) {
  { ASSERT_TRUE(open()); }
  const std::string wal = path_ + "-wal";
  struct Case {
    const char* name;
    std::string file;
    fs::perms mode;
    std::string want;
  };
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"readable by all", path_, ownerOnly | fs::perms::group_read | fs::perms::others_read,
       "store file " + path_ + " can be read or written by others (mode 0644): run chmod 600 " +
           path_},
      {"writable by the group", path_, ownerOnly | fs::perms::group_write,
       "store file " + path_ + " can be read or written by others (mode 0620): run chmod 600 " +
           path_},
      {"a WAL readable by all", wal, ownerOnly | fs::perms::others_read,
       "store file " + wal + " can be read or written by others (mode 0604): run chmod 600 " +
           wal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When the WAL does not exist, an empty one is created to carry the mode under test.
    if (!fs::exists(c.file)) std::ofstream(c.file).close();
    fs::permissions(c.file, c.mode);
    auto s = SqliteStore::Open(path_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    // Each case restores owner-only mode and removes a created WAL, so the next case fails only
    // for its own reason.
    fs::permissions(c.file, ownerOnly);
    if (c.file == wal) fs::remove(wal);
  }
  // Another owner (only root can hand the file to someone else).
  if (::chown(path_.c_str(), 12345, static_cast<gid_t>(-1)) == 0) {
    auto s = SqliteStore::Open(path_);
    ASSERT_FALSE(s.ok());
    const uid_t me = ::geteuid();
    EXPECT_EQ(s.error().message(),
              fmt::format("store file {} belongs to user 12345, not to the relay's user {}: "
                          "run chown {} {}",
                          path_, me, me, path_));
    ASSERT_EQ(::chown(path_.c_str(), me, static_cast<gid_t>(-1)), 0);
  }
  // With every change undone, the same file opens again.
  EXPECT_TRUE(open());
}

TEST_F(SqliteStoreTest, AFullStoreRefusesTheBatchWholeAndRecovers) {
  // 40 pages of 4096 bytes is 163840 bytes, which is room for the small batch but not for a
  // 409600-byte payload.
  auto s = open({.maxPages = 40});
  ASSERT_TRUE(s);
  bloc::StoreBatch small;
  small.putClients.push_back({.id = 1, .suid = "a"});
  small.messages.push_back({1, message("fits"), {{1, 1}}});
  ASSERT_FALSE(s->Commit(small));

  bloc::StoreBatch big;
  // Message 2 fits on its own, which shows that the rollback covers the whole batch, not just the
  // message that overflowed.
  big.messages.push_back({2, message("also in the failed batch"), {{1, 2}}});
  big.messages.push_back({3, message(std::string(400 * 1024, 'x')), {{1, 3}}});
  utilz::Error err = s->Commit(big);
  ASSERT_TRUE(err);
  // SQLite's message for SQLITE_FULL contains the word full.
  EXPECT_NE(err.message().find("full"), std::string::npos) << err.message();

  // Nothing of the failed batch is there, and the store still takes what fits.
  bloc::StoreBatch after;
  after.messages.push_back({4, message("after"), {{1, 4}}});
  ASSERT_FALSE(s->Commit(after));
  auto got = s->Load();
  ASSERT_TRUE(got.ok());
  // Only messages 1 and 4 are queued, because message 2 was rolled back with the rest of its
  // batch.
  ASSERT_EQ(got.value().queue.size(), 2u);
  EXPECT_EQ(got.value().queue[0].seq, 1u);
  EXPECT_EQ(got.value().queue[1].seq, 4u);
}

}  // namespace
}  // namespace store
