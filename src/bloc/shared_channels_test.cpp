/*
 * Drives the shared-channel store through its `now`-taking overloads at a fixed t0, and checks
 * stored data, deletions, the entry and byte counts, and the exact log lines captured from stdout.
 * The tests cover single-use versus multi-use fetches, the expiry boundary, storing edge cases
 * such as negative or saturating expirations, the cleanup sweep and its periodic task, and the
 * entry and byte bounds. Each test starts and ends with the fixture's reset, and the bounds test
 * also calls resetSharedChannelsForTest between cases.
 */
#include "bloc/shared_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bloc/glob_cfg.h"
#include "tests/support/capture.h"
#include "tests/support/timing.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testsupport::StdoutCapture;
using Clock = std::chrono::system_clock;

// The fixture raises the log level to verbose, so tests can match the Logv lines. Tests that do
// not check output lower it again.
class SharedChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    utilz::LogLevel = utilz::kLogVerbose;
  }
  void TearDown() override { ResetForTest(); }

  // One fixed time point per test. Expiries and fetches are computed from it, so they do not
  // depend on how long the test takes.
  const Clock::time_point t0 = Clock::now();
};

TEST_F(SharedChannelsTest, SingleUseIsTakenOnceMultiUseUntilExpiry) {
  {
    StdoutCapture out;
    // A zero expiration and zero options become 15 minutes and single-use, as the first expected
    // log line shows.
    ASSERT_FALSE(ShareChannelData("single", "one", 0, 0, t0));
    ASSERT_FALSE(ShareChannelData("multi", "many", 2, 2, t0));
    EXPECT_THAT(out.Lines(),
                ElementsAre("[V][SharedChannel] Shared channel data for UUID single with "
                            "expiration 15 minutes, options 1",
                            "[V][SharedChannel] Shared channel data for UUID multi with "
                            "expiration 2 minutes, options 2"));
  }
  StdoutCapture out;
  EXPECT_EQ(GetSharedChannelData("single", t0), "one");
  EXPECT_EQ(GetSharedChannelData("single", t0), std::nullopt);
  EXPECT_EQ(GetSharedChannelData("multi", t0), "many");
  // An entry stored at t0 with 2 minutes has ExpiresAt = t0+2min, and the fetch's strict
  // comparison still accepts that instant.
  EXPECT_EQ(GetSharedChannelData("multi", t0 + minutes(2)), "many") << "valid at ExpiresAt";
  EXPECT_EQ(GetSharedChannelData("multi", t0 + minutes(2) + std::chrono::nanoseconds(1000)),
            std::nullopt)
      << "expired before any cleanup ran";
  EXPECT_EQ(SharedChannelDataUsage().entries, 0) << "the fetch deleted the expired entry";
  // Only the three successful fetches log. The fetch that found nothing and the fetch that deleted
  // the expired entry write no lines.
  EXPECT_THAT(out.Lines(),
              ElementsAre("[V][SharedChannel] Retrieved and deleted shared channel data for UUID "
                          "single (single-use)",
                          "[V][SharedChannel] Retrieved shared channel data for UUID multi "
                          "(multi-use)",
                          "[V][SharedChannel] Retrieved shared channel data for UUID multi "
                          "(multi-use)"));
}

TEST_F(SharedChannelsTest, StoringEdgeCases) {
  // This test checks only values and counts, so logging is silenced.
  utilz::LogLevel = utilz::kLogNone;
  // A negative expiration is already over; the first fetch deletes it.
  ASSERT_FALSE(ShareChannelData("neg", "x", -1, 2, t0));
  // The -1 minute entry has ExpiresAt = t0-1min, which is before t0.
  EXPECT_EQ(GetSharedChannelData("neg", t0), std::nullopt);
  EXPECT_EQ(SharedChannelDataUsage().entries, 0);

  // Storing again replaces data, option and expiry.
  ASSERT_FALSE(ShareChannelData("u", "first", 1, 2, t0));
  // The second store replaces the first: 30 minutes and single-use. The entry count stays at 1.
  ASSERT_FALSE(ShareChannelData("u", "second", 30, 1, t0));
  EXPECT_EQ(SharedChannelDataUsage().entries, 1);
  // This fetch at t0+20min is past the old 1-minute expiry, so it succeeds only because the expiry
  // was replaced.
  EXPECT_EQ(GetSharedChannelData("u", t0 + minutes(20)), "second");
  // The previous fetch consumed the entry because it was single-use, so this earlier `now` still
  // finds nothing.
  EXPECT_EQ(GetSharedChannelData("u", t0), std::nullopt) << "single-use now";

  // Empty data is kept as empty data; a single-use fetch still deletes it.
  ASSERT_FALSE(ShareChannelData("empty", "", 0, 0, t0));
  EXPECT_EQ(GetSharedChannelData("empty", t0), "");
  EXPECT_EQ(GetSharedChannelData("empty", t0), std::nullopt);

  // Minutes past what 64-bit nanoseconds count stay far in the future.
  ASSERT_FALSE(ShareChannelData("far", "x", std::numeric_limits<int32_t>::max(), 2, t0));
  EXPECT_EQ(GetSharedChannelData("far", t0 + std::chrono::hours(24 * 365 * 100)), "x");
  ASSERT_FALSE(ShareChannelData("past", "x", std::numeric_limits<int32_t>::min(), 2, t0));
  // INT32_MIN minutes saturates the offset to the int64 minimum, which puts ExpiresAt far before
  // t0, so the fetch deletes the entry.
  EXPECT_EQ(GetSharedChannelData("past", t0), std::nullopt);
  // "past" was deleted by its own fetch, so only "far" (3 + 1 bytes) remains.
  EXPECT_EQ(SharedChannelDataUsage().bytes, 4) << "\"far\" and its byte";
}

// Entries expire at t0+1min (a), t0+5min (b) and t0-1min (c). The three sweeps therefore remove c,
// then nothing, then a.
TEST_F(SharedChannelsTest, CleanupRemovesOnlyExpiredEntriesAndLogsOnlyThen) {
  StdoutCapture out;
  ASSERT_FALSE(ShareChannelData("a", "1", 1, 2, t0));
  ASSERT_FALSE(ShareChannelData("b", "2", 5, 2, t0));
  ASSERT_FALSE(ShareChannelData("c", "3", -1, 2, t0));
  EXPECT_EQ(cleanupSharedChannelData(t0), 1);
  EXPECT_EQ(cleanupSharedChannelData(t0 + minutes(1)), 0) << "at ExpiresAt: still valid";
  EXPECT_EQ(cleanupSharedChannelData(t0 + minutes(2)), 1);
  EXPECT_EQ(GetSharedChannelData("b", t0 + minutes(2)), "2");
  // The store and fetch lines are also captured, so only the cleanup task's lines are kept for the
  // comparison.
  std::vector<std::string> lines;
  for (const std::string& l : out.Lines()) {
    if (l.find("SharedChannelCleanup") != std::string::npos) lines.push_back(l);
  }
  EXPECT_THAT(lines,
              ElementsAre("[V][SharedChannelCleanup] Cleaned up 1 expired shared channel entries",
                          "[V][SharedChannelCleanup] Cleaned up 1 expired shared channel entries"));
}

TEST_F(SharedChannelsTest, CleanupTaskRunsOnItsPeriod) {
  // A 50 ms period lets the ticker fire many times within the wait below.
  intervals.sharedCleanup = std::chrono::milliseconds(50);
  StdoutCapture out;
  // The overloads without `now` are used because the task sweeps at Clock::now().
  ASSERT_FALSE(ShareChannelData("gone", "x", -1, 2));
  ASSERT_FALSE(ShareChannelData("kept", "y", 10, 2));
  StartSharedChannelCleanup();
  // The deadline is scaled by testsupport::kSlowdown, and the loop exits as soon as only "kept"
  // remains.
  const auto until = std::chrono::steady_clock::now() + seconds(5) * testsupport::kSlowdown;
  while (SharedChannelDataUsage().entries != 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SharedChannelDataUsage().entries, 1);
  // Stopping the ticker before reading stdout means no later tick can write into the capture.
  resetSharedChannelsForTest();
  EXPECT_THAT(out.Take(), ::testing::HasSubstr("[P][SharedChannelCleanup] Background cleanup task "
                                               "started (runs every minute)\n"));
}

// Each case makes exactly one of the two bounds the binding one. In the "entries" case it is 3
// entries; in the "bytes" case it is 30 bytes, since 3 × (2+8) = 30.
TEST_F(SharedChannelsTest, BoundsRefuseAtTheLimitAndAcceptOnceThereIsRoom) {
  utilz::LogLevel = utilz::kLogNone;
  struct Case {
    const char* name;
    int64_t maxEntries;
    int64_t maxBytes;
  };
  // Each entry below costs 2 bytes of UUID and 8 of data.
  const Case cases[] = {
      {"entries", 3, 1 << 20},
      {"bytes", 1000, 30},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the case that produced it.
    SCOPED_TRACE(c.name);
    resetSharedChannelsForTest();
    Config.ShareMaxEntries = c.maxEntries;
    Config.ShareMaxBytes = c.maxBytes;
    ASSERT_FALSE(ShareChannelData("u1", "12345678", 0, 1, t0));
    ASSERT_FALSE(ShareChannelData("u2", "12345678", 0, 2, t0));
    // u3 expires at t0+1min, so the later store at t0+2min can reclaim its room through the sweep.
    ASSERT_FALSE(ShareChannelData("u3", "12345678", 1, 2, t0)) << "exactly at the limit";
    // The fourth entry would need 4 entries or 40 bytes. The sweep at t0 finds nothing expired, so
    // the store is refused.
    utilz::Error err = ShareChannelData("u4", "12345678", 0, 1, t0);
    EXPECT_TRUE(err.Is(ErrGlobalShareStorageFull));
    EXPECT_EQ(err.message(), "global share storage full");
    EXPECT_EQ(GetSharedChannelData("u4", t0), std::nullopt) << "nothing stored";
    EXPECT_FALSE(ShareChannelData("u2", "87654321", 0, 2, t0)) << "a replacement takes no room";

    // A single-use fetch makes room.
    EXPECT_EQ(GetSharedChannelData("u1", t0), "12345678");
    // u1 was single-use, so the fetch freed 1 entry and 10 bytes, and u4 now fits exactly.
    EXPECT_FALSE(ShareChannelData("u4", "12345678", 0, 1, t0));
    EXPECT_TRUE(ShareChannelData("u5", "12345678", 0, 1, t0).Is(ErrGlobalShareStorageFull));
    // So does an expiry, before the cleanup has run.
    EXPECT_FALSE(ShareChannelData("u5", "12345678", 0, 1, t0 + minutes(2)));
    EXPECT_EQ(GetSharedChannelData("u3", t0 + minutes(2)), std::nullopt);
    SharedChannelUsage use = SharedChannelDataUsage();
    // What remains is u2, u4 and u5: three entries of 10 bytes each.
    EXPECT_EQ(use.entries, 3);
    EXPECT_EQ(use.bytes, 30);
  }
}

}  // namespace
}  // namespace bloc
