// Registrations against a relay restarted from its store, as every client does after a
// restart: one that repeats what the relay holds writes nothing and answers at once;
// one that changes something writes just the rows it changed, and the change is there
// after the next restart.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "bloc/notify.h"
#include "store/sqlite_store.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

namespace fs = std::filesystem;

// The SQLite store, counting what reaches it; fails a batch on demand.
class CountingStore : public Store {
 public:
  explicit CountingStore(std::unique_ptr<store::SqliteStore> db) : db_(std::move(db)) {}
  utilz::Result<StoreContents> Load() override { return db_->Load(); }
  utilz::Error Commit(const StoreBatch& b) override {
    std::lock_guard lock(mu);
    if (failNext) {
      failNext = false;
      return utilz::Error::New("disk full");
    }
    ++batches;
    clientRows += b.putClients.size();
    channelRows += b.putChannels.size();
    return db_->Commit(b);
  }

  std::mutex mu;
  bool failNext = false;
  int batches = 0;
  size_t clientRows = 0, channelRows = 0;

 private:
  std::unique_ptr<store::SqliteStore> db_;
};

// What a registration names: the relay alias and, per channel, its UUID, the channel's
// settings and the client's own.
struct Registration {
  std::string alias;
  std::vector<std::string> uuids;
  std::vector<ChannelMetadata> admin;
  std::vector<SomebodyChannelMetadata> user;
};

const Registration kAlice{"alice-phone",
                          {"room-1", "room-2"},
                          {{true, "Room one"}, {false, ""}},
                          {{true, "mine"}, {false, ""}}};
const Registration kBob{"bob", {"room-9"}, {{true, "Bob's"}}, {{true, ""}}};

class ReregistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    utilz::LogLevel = utilz::kLogNone;
    dir_ = fs::temp_directory_path() /
           fmt::format("orv-rereg-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "relay.db").string();
  }
  void TearDown() override {
    ResetForTest();
    fs::remove_all(dir_);
  }

  // A stop and a start: the registries emptied, the store opened again and read back.
  void restart() {
    ResetForTest();
    utilz::LogLevel = utilz::kLogNone;
    auto db = store::SqliteStore::Open(path_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto counting = std::make_unique<CountingStore>(std::move(db).value());
    store_ = counting.get();
    auto contents = store_->Load();
    ASSERT_TRUE(contents.ok()) << contents.error().message();
    auto journal = std::make_unique<Journal>(std::move(counting));
    ASSERT_FALSE(RestoreFromStore(*journal, contents.value(), nullptr));
    SetJournal(std::move(journal));
  }

  // One call as the service runs it: the tickets its answer waits for.
  TicketRange call(const std::function<void()>& body) {
    ResetCallTickets();
    body();
    return CallTickets();
  }
  TicketRange registerAs(const std::string& suid, const Registration& r) {
    return call(
        [&] { EXPECT_TRUE(ClientHelloTrusted(suid, "", r.alias, r.uuids, r.admin, r.user)); });
  }

  // Alice and Bob registered, Alice with a device token and bound to a certificate;
  // stored, then a restart.
  void storeBaseState() {
    restart();
    registerAs("alice", kAlice);
    registerAs("bob", kBob);
    uint32_t alice = client("alice")->ID;
    ASSERT_TRUE(ShareFCMToken(alice, "token-alice").first);
    std::string previous;
    ASSERT_EQ(client("alice")->ClaimCertificate("fp-alice", Somebody::Caller::kClient, &previous),
              Somebody::Claim::kBound);
    ASSERT_TRUE(CurrentJournal()->CommitNow());
    restart();
  }

  static SomebodyPtr client(const std::string& suid) {
    for (const SomebodyPtr& s : AllSomebodys()) {
      if (s->SUID == suid) return s;
    }
    return nullptr;
  }

  // Everything the store keeps of clients and channels, as the relay holds it.
  static std::string state() {
    std::vector<std::string> lines;
    for (const SomebodyPtr& s : AllSomebodys()) {
      SomebodySettings st = s->Settings();
      std::string settings;
      for (const auto& [id, md] : st.channelSettings) {
        settings += fmt::format(" {}:{}/{}", id, md.NotificationEnabled, md.Alias);
      }
      lines.push_back(fmt::format("client {} {} alias={} token={} error={} cert={} channels=[{}]{}",
                                  s->ID, s->SUID, st.relayAlias, st.fcmToken, st.fcmTokenError,
                                  st.certFingerprint, fmt::join(st.channels, " "), settings));
    }
    for (const ChannelPtr& ch : AllChannels()) {
      utilz::ReaderLock lock(ch->mu);
      lines.push_back(fmt::format("channel {} {} notify={} alias={} deleted={} members=[{}]",
                                  ch->ID, ch->Uuid, ch->NotificationEnabled, ch->Alias, ch->Deleted,
                                  fmt::join(ch->Somebodys, " ")));
    }
    std::sort(lines.begin(), lines.end());
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  fs::path dir_;
  std::string path_;
  CountingStore* store_ = nullptr;
};

TEST_F(ReregistrationTest, RepeatingWhatIsStoredWritesNothingAndAnswersAtOnce) {
  storeBaseState();
  const std::string before = state();
  const uint32_t alice = client("alice")->ID;

  // Every call of a returning client, each as the relay has it already.
  std::vector<std::pair<std::string, TicketRange>> calls;
  calls.emplace_back("register alice", registerAs("alice", kAlice));
  calls.emplace_back("register bob", registerAs("bob", kBob));
  calls.emplace_back("device token",
                     call([&] { EXPECT_TRUE(ShareFCMToken(alice, "token-alice").first); }));
  calls.emplace_back("certificate", call([&] {
                       std::string previous;
                       EXPECT_EQ(client("alice")->ClaimCertificate(
                                     "fp-alice", Somebody::Caller::kClient, &previous),
                                 Somebody::Claim::kKept);
                     }));
  calls.emplace_back(
      "more channels", call([&] {
        EXPECT_TRUE(RegisterMoreChannels(alice, {"room-2"}, {{false, ""}}, {{false, ""}}).ok());
      }));
  calls.emplace_back("channel settings", call([&] {
                       EXPECT_FALSE(UpdateChannelMetadata(alice, GetChannelByUUID("room-1")->ID,
                                                          SomebodyChannelMetadata{true, "mine"},
                                                          ChannelMetadata{true, "Room one"}));
                     }));
  for (const auto& [name, tickets] : calls) {
    EXPECT_EQ(tickets.last, 0u) << name << ": its answer would wait for a commit";
  }

  ASSERT_TRUE(CurrentJournal()->CommitNow());
  EXPECT_EQ(store_->batches, 0);
  EXPECT_EQ(state(), before);
}

// Each kind of change a returning client can bring, alone: exactly the rows it touches
// are written, in one batch, and a restart finds the relay as the change left it.
TEST_F(ReregistrationTest, EachChangeIsWrittenAloneAndSurvivesARestart) {
  auto with = [](std::function<void(Registration&)> edit) {
    Registration r = kAlice;
    edit(r);
    return r;
  };
  struct Case {
    std::string name;
    std::function<void()> change;  // run as one call
    size_t clientRows, channelRows;
  };
  const std::vector<Case> cases = {
      {"relay alias",
       [&] { registerAs("alice", with([](Registration& r) { r.alias = "alice-tablet"; })); }, 1, 0},
      {"own notification flag",
       [&] {
         registerAs("alice", with([](Registration& r) { r.user[0].NotificationEnabled = false; }));
       },
       1, 0},
      {"own channel alias",
       [&] { registerAs("alice", with([](Registration& r) { r.user[1].Alias = "work"; })); }, 1, 0},
      {"channel notification flag",
       [&] {
         registerAs("alice", with([](Registration& r) { r.admin[1].NotificationEnabled = true; }));
       },
       0, 1},
      {"channel alias",
       [&] { registerAs("alice", with([](Registration& r) { r.admin[0].Alias = "Lobby"; })); }, 0,
       1},
      {"new channel",
       [&] {
         registerAs("alice", with([](Registration& r) {
                      r.uuids.push_back("room-3");
                      r.admin.push_back({true, ""});
                      r.user.push_back({true, ""});
                    }));
       },
       1, 1},
      {"joins an existing channel",
       [&] {
         registerAs("alice", with([](Registration& r) {
                      r.uuids.push_back("room-9");
                      r.admin.push_back(kBob.admin[0]);
                      r.user.push_back({false, ""});
                    }));
       },
       1, 1},
      {"leaves a channel out",
       [&] {
         registerAs("alice", with([](Registration& r) {
                      r.uuids.pop_back();
                      r.admin.pop_back();
                      r.user.pop_back();
                    }));
       },
       1, 0},
      {"channel order",
       [&] {
         registerAs("alice", with([](Registration& r) {
                      std::swap(r.uuids[0], r.uuids[1]);
                      std::swap(r.admin[0], r.admin[1]);
                      std::swap(r.user[0], r.user[1]);
                    }));
       },
       1, 0},
      {"more channels",
       [&] {
         ASSERT_TRUE(RegisterMoreChannels(client("alice")->ID, {"room-4"}, {}, {{true, "x"}}).ok());
       },
       1, 1},
      {"device token",
       [&] { ASSERT_TRUE(ShareFCMToken(client("alice")->ID, "token-alice-2").first); }, 1, 0},
      {"certificate released",
       [&] {
         std::string previous;
         EXPECT_EQ(
             client("alice")->ClaimCertificate("fp-admin", Somebody::Caller::kAdmin, &previous),
             Somebody::Claim::kReleased);
       },
       1, 0},
      {"channel removed", [&] { ASSERT_FALSE(RemoveChannel(client("alice")->ID, "room-2")); }, 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    fs::remove_all(dir_);
    storeBaseState();
    if (HasFatalFailure()) return;
    const std::string before = state();
    EXPECT_NE(call(c.change).last, 0u) << "the answer must wait for the commit";
    const std::string changed = state();
    ASSERT_NE(changed, before) << "the case changes nothing";

    ASSERT_TRUE(CurrentJournal()->CommitNow());
    EXPECT_EQ(store_->batches, 1);
    EXPECT_EQ(store_->clientRows, c.clientRows);
    EXPECT_EQ(store_->channelRows, c.channelRows);
    restart();
    EXPECT_EQ(state(), changed);
  }
}

// A repeat that arrives while the change it repeats is still on its way to the store
// answers only once that change is stored, without writing the row twice; after a
// failed commit it waits for the retry.
TEST_F(ReregistrationTest, ARepeatWaitsForTheChangeItRepeats) {
  storeBaseState();
  Registration moved = kAlice;
  moved.alias = "alice-tablet";
  const TicketRange first = registerAs("alice", moved);
  ASSERT_NE(first.last, 0u);
  const TicketRange repeat = registerAs("alice", moved);
  ASSERT_GT(repeat.first, first.last) << "the repeat must wait for the change";
  EXPECT_NE(registerAs("alice", moved).last, 0u) << "so must every repeat";

  store_->failNext = true;
  int answered = 0;
  utilz::Error got;
  CurrentJournal()->WhenDurable(repeat, [&](utilz::Error e) {
    ++answered;
    got = e;
  });
  EXPECT_FALSE(CurrentJournal()->CommitNow());
  // The repeat after the failure rides on the retry, as the change does.
  const TicketRange afterFailure = registerAs("alice", moved);
  ASSERT_NE(afterFailure.last, 0u);
  bool afterFailureOk = false;
  CurrentJournal()->WhenDurable(afterFailure, [&](utilz::Error e) { afterFailureOk = !e; });
  ASSERT_TRUE(CurrentJournal()->CommitNow());
  EXPECT_TRUE(afterFailureOk);
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(got) << "the batch holding the repeat's ticket failed";
  EXPECT_EQ(store_->batches, 1);
  EXPECT_EQ(store_->clientRows, 1u);

  // Stored now: a repeat answers at once.
  EXPECT_EQ(registerAs("alice", moved).last, 0u);
  restart();
  EXPECT_EQ(client("alice")->Settings().relayAlias, "alice-tablet");
}

}  // namespace
}  // namespace bloc
