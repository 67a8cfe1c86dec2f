/*
 * Tests the client registry and each client's state through the public functions: ID allocation,
 * one record per SUID even when many threads register at once, removal and its verbose log line,
 * the rules for a refused device token, and the registry dump format. Log and dump output is
 * checked by capturing standard output around the calls.
 */
#include "bloc/somebody.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "tests/support/capture.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testsupport::StdoutCapture;

class SomebodyTest : public ::testing::Test {
 protected:
  // Resets before and after every test, so each test's IDs count from one and nothing it registers
  // or switches on reaches the next test.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

TEST_F(SomebodyTest, IDsStartAtOneAndAreNeverReused) {
  EXPECT_EQ(CreateActivateSomebody("u1")->ID, 1u);
  EXPECT_EQ(CreateActivateSomebody("u2")->ID, 2u);
  RemoveSomebody(2);
  EXPECT_EQ(GetSomebody(2), nullptr);
  SomebodyPtr again = CreateActivateSomebody("u2");
  // The counter keeps rising after removal: u1=1, u2=2, remove 2, then the re-registered u2 gets
  // 3.
  EXPECT_EQ(again->ID, 3u) << "a removed client's ID is not handed out again";
  EXPECT_EQ(GetSomebody(3), again);
}

TEST_F(SomebodyTest, SameSUIDFindsTheSameRecordWithItsState) {
  utilz::LogLevel = utilz::kLogVerbose;
  StdoutCapture out;
  SomebodyPtr first = CreateActivateSomebody("suid-a");
  // Marks the first record's delivery with next number 42. The second lookup must see the same
  // number, which proves it returned the same record and not a fresh one.
  first->delivery->RestoreNumbers(42, 0);
  SomebodyPtr second = CreateActivateSomebody("suid-a");
  EXPECT_EQ(first, second);
  EXPECT_THAT(out.Lines(), ElementsAre("[V][Somebody] Creating new Somebody",
                                       "[V][Somebody] Somebody already exists"));
  EXPECT_EQ(second->delivery->NextSeq(), 42u);
}

TEST_F(SomebodyTest, NewRecordDefaults) {
  SomebodyPtr s = CreateActivateSomebody("x");
  EXPECT_EQ(s->delivery->NextSeq(), 1u);
  EXPECT_EQ(s->delivery->LastAckedSeq(), 0u);
  EXPECT_FALSE(s->delivery->SendingCached());
  EXPECT_FALSE(s->delivery->Online());
  EXPECT_EQ(s->delivery->QueuedCount(), 0u);
  EXPECT_EQ(s->SUID, "x");
  // The start callback hands back a null timer handle, because only the return value matters here.
  EXPECT_TRUE(s->CountSentMessage([] { return nullptr; })) << "the first message opens a batch";
}

TEST_F(SomebodyTest, ConcurrentRegistrationsOfOneSUIDGiveOneRecord) {
  constexpr int kThreads = 16;
  std::vector<SomebodyPtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Odd j registers "shared" and even j registers "other", so the threads interleave
      // registrations of both SUIDs before the final one.
      for (int j = 0; j < 50; ++j) got[i] = CreateActivateSomebody(j % 2 ? "shared" : "other");
      got[i] = CreateActivateSomebody("shared");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  // However the calls interleaved, exactly one record per distinct SUID exists.
  EXPECT_EQ(AllSomebodys().size(), 2u);
}

TEST_F(SomebodyTest, RemoveSomebodyDropsBothEntriesAndLogs) {
  utilz::LogLevel = utilz::kLogVerbose;
  SomebodyPtr s = CreateActivateSomebody("dev-1");
  StdoutCapture out;
  RemoveSomebody(s->ID);
  RemoveSomebody(99);  // unknown: nothing, no line
  EXPECT_THAT(
      out.Lines(),
      ElementsAre("[V][Somebody] Removed Somebody ID=1 SUID=dev-1 (device reuse detected)"));
  EXPECT_EQ(GetSomebody(s->ID), nullptr);
  utilz::LogLevel = utilz::kLogProduction;
  EXPECT_NE(CreateActivateSomebody("dev-1"), s) << "the SUID is free for a new record";
}

TEST_F(SomebodyTest, ARefusedTokenIsDroppedOnlyIfStillHeldAndReportedOnce) {
  SomebodyPtr s = CreateActivateSomebody("t");
  s->SetDeviceToken("old");
  s->SetDeviceToken("new");
  // "old" was replaced before the broker refused it, so nothing is dropped and the error flag
  // stays down.
  EXPECT_FALSE(s->DropDeviceTokenIfSame("old")) << "the client has another token by now";
  EXPECT_FALSE(s->GetAndClearFCMTokenError());
  EXPECT_TRUE(s->HasDeviceToken("new"));
  EXPECT_TRUE(s->DropDeviceTokenIfSame("new"));
  EXPECT_FALSE(s->Read().hasToken);
  EXPECT_TRUE(s->GetAndClearFCMTokenError());
  EXPECT_FALSE(s->GetAndClearFCMTokenError());
  // A second drop of "new" finds no matching token, so the flag already read and cleared is not
  // raised again.
  s->DropDeviceTokenIfSame("new");  // nothing held: the flag stays down
  s->SetDeviceToken("again");
  EXPECT_FALSE(s->GetAndClearFCMTokenError()) << "a new token clears the flag";
}

TEST_F(SomebodyTest, PrintSomebodysFormat) {
  SomebodyPtr s = CreateActivateSomebody("suid-p");
  ASSERT_TRUE(ProcessChannels({"c1", "c2"}, {}, {{}, {}}, s->ID).ok());
  s->SetChannels({1, 2});
  s->SetDeviceToken("tok");
  // One queued message, which the dump reports as Msgs:1.
  s->delivery->Accept(std::make_shared<Message>());
  StdoutCapture out;
  PrintSomebodys();
  EXPECT_THAT(
      out.Lines(),
      ElementsAre("1  ID:1  SUID:suid-p  Online:false  Token:true  Msgs:1  Channels:[1 2]"));
}

TEST_F(SomebodyTest, RegistryDumpsCanBeSwitchedOff) {
  CreateActivateSomebody("suid-q");
  // With the switch on, both the client dump and the channel dump print nothing, even though a
  // client exists.
  Config.NoRegistryDump = true;
  StdoutCapture out;
  PrintSomebodys();
  PrintChannels();
  EXPECT_EQ(out.Take(), "");
}

}  // namespace
}  // namespace bloc
