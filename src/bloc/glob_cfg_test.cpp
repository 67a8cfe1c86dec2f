/*
 * Tests Init's defaults, limits and log-level choice, and Shutdown's order and log output. Every
 * test runs between two ResetForTest calls, so Config, the log level, the hooks and the user
 * registry start at program-start values. Init runs inside a StdoutCapture so its start line is
 * either checked or kept out of later captures. SetShutdownHooks swaps in lambdas that record
 * their arguments and return chosen errors, and each Shutdown run is checked line by line against
 * the order it logs in.
 */
#include "bloc/glob_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bloc/somebody.h"
#include "tests/support/capture.h"
#include "utilz/logz.h"

namespace bloc {
namespace {

using ::testing::ElementsAre;
using testsupport::StdoutCapture;

class GlobCfgTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps users, timers and hooks made by one test out of the next.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

TEST_F(GlobCfgTest, LogLevelSelectionAndStartLine) {
  struct Case {
    bool debug, verbose;
    utilz::LogLevelType want;
    const char* line;
  };
  const Case cases[] = {
      {false, false, utilz::kLogProduction, "[P][Config] Log level set to Production"},
      {true, false, utilz::kLogDebug, "[P][Config] Log level set to Debug"},
      {false, true, utilz::kLogVerbose, "[P][Config] Log level set to Verbose"},
      {true, true, utilz::kLogVerbose, "[P][Config] Log level set to Verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.debug << c.verbose);
    // Needed for each case: Init leaves the level unchanged when neither flag is set, so the first
    // row sees Production only because ResetForTest restored it.
    ResetForTest();
    StdoutCapture out;
    // With both flags set, verbose is applied after debug and wins, as the last row expects.
    Init({.Debug = c.debug, .Verbose = c.verbose});
    EXPECT_THAT(out.Lines(), ElementsAre(c.line));
    EXPECT_EQ(utilz::LogLevel.load(), c.want);
    EXPECT_EQ(Config.Debug, c.debug);
    EXPECT_EQ(Config.Verbose, c.verbose);
  }
}

TEST_F(GlobCfgTest, NeitherSettingKeepsTheCurrentLevel) {
  // Init with neither flag keeps this level, so the start line names None.
  utilz::LogLevel = utilz::kLogNone;
  StdoutCapture out;
  Init({});
  EXPECT_THAT(out.Lines(), ElementsAre("[P][Config] Log level set to None"));
}

TEST_F(GlobCfgTest, DefaultsAndLimits) {
  struct Case {
    int64_t chunkIn, chunkWant;
  };
  const Case cases[] = {
      {0, 3'670'016}, {-1, 3'670'016}, {8'388'608, 4'194'304}, {4'194'304, 4'194'304}, {1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunkIn);
    StdoutCapture out;
    Init({.AttachmentChunkBytes = c.chunkIn});
    EXPECT_EQ(Config.AttachmentChunkBytes, c.chunkWant);
  }

  StdoutCapture out;
  // -5 seconds, -1, 0 and -3 are all 0 or less, so each takes its default; the TTL becomes 24*7 =
  // 168 hours.
  Init({.Host = "127.0.0.1",
        .Port = "19760",
        .AdminToken = "tok",
        .AttachmentTTL = std::chrono::seconds(-5),
        .AttachmentMaxBytes = -1,
        .AttachmentMaxTotalBytes = 0,
        .AttachmentMaxConcurrentUploads = -3,
        .PersistState = "state/relay"});
  // RelayID and TLSMode were not named, so they keep AppConfig's member defaults.
  EXPECT_EQ(Config.RelayID, "relay-default");
  EXPECT_EQ(Config.TLSMode, "insecure");
  EXPECT_EQ(Config.Host, "127.0.0.1");
  EXPECT_EQ(Config.Port, "19760");
  EXPECT_EQ(Config.AdminToken, "tok");
  EXPECT_EQ(Config.PersistState, "state/relay");
  EXPECT_EQ(Config.AttachmentTTL, std::chrono::hours(168));
  EXPECT_EQ(Config.AttachmentMaxBytes, 26'214'400);
  EXPECT_EQ(Config.AttachmentMaxTotalBytes, 524'288'000);
  EXPECT_EQ(Config.AttachmentMaxConcurrentUploads, 10);
  EXPECT_FALSE(Config.GlobalShare);
}

TEST_F(GlobCfgTest, GlobalShareOnlyImpliesGlobalShare) {
  StdoutCapture out;
  Init({.GlobalShareOnly = true});
  EXPECT_TRUE(Config.GlobalShare);
  EXPECT_TRUE(Config.GlobalShareOnly);
}

// Init moves the new record over Config rather than merging, so fields set earlier return to their
// defaults.
TEST_F(GlobCfgTest, InitReplacesTheWholeRecord) {
  StdoutCapture out;
  Config.RelayID = "relay-0123456789abcdef";
  Config.AdminCertFingerprints = {"aa"};
  Init({});
  EXPECT_EQ(Config.RelayID, "relay-default");
  EXPECT_TRUE(Config.AdminCertFingerprints.empty());
}

// With no users, an empty PersistState and no broker or worker hooks, every conditional step is
// skipped.
TEST_F(GlobCfgTest, ShutdownOnAnEmptyRelayPrintsExactlyTwoLines) {
  {
    StdoutCapture init;
    Init({});
  }
  StdoutCapture out;
  Shutdown();
  EXPECT_THAT(out.Lines(), ElementsAre("[P][SHUTDOWN] Cleaning up bloc resources",
                                       "[P][SHUTDOWN] Bloc cleanup complete"));
}

TEST_F(GlobCfgTest, ShutdownStopsAndCountsTimers) {
  {
    StdoutCapture init;
    // Verbose makes the batch-timer count visible, since Shutdown logs it at verbose level.
    Init({.Verbose = true});
  }
  std::atomic<int> fired{0};
  auto never = [&] { ++fired; };
  // Three users, but only a and b hold timers; the generic line still reports 3 users, because it
  // counts every registered user.
  SomebodyPtr a = CreateActivateSomebody("a");
  SomebodyPtr b = CreateActivateSomebody("b");
  CreateActivateSomebody("c");
  using Kind = NotificationBook::Kind;
  // One-hour timers cannot fire during the test, so every count comes from Shutdown cancelling
  // them.
  a->WithNotificationBook([&](const NotificationInputs&, NotificationBook& book) {
    book.SetTimer({Kind::kChannel, 1}, utilz::AfterFunc(std::chrono::hours(1), never));
    book.SetTimer({Kind::kChannel, 2}, utilz::AfterFunc(std::chrono::hours(1), never));
  });
  a->CountSentMessage([&] { return utilz::AfterFunc(std::chrono::hours(1), never); });
  utilz::TimerHandle generic = utilz::AfterFunc(std::chrono::hours(1), never);
  b->WithNotificationBook(
      [&](const NotificationInputs&, NotificationBook& book) { book.SetTimer({}, generic); });
  StdoutCapture out;
  Shutdown();
  EXPECT_THAT(out.Lines(),
              ElementsAre("[P][SHUTDOWN] Cleaning up bloc resources",
                          "[P][SHUTDOWN] Cancelled 1 generic notification timers for 3 users",
                          "[P][SHUTDOWN] Cancelled 2 per-channel notification timers",
                          "[V][SHUTDOWN] Cancelled 1 message batch timers",
                          "[P][SHUTDOWN] Bloc cleanup complete"));
  EXPECT_FALSE(generic->Stop()) << "Shutdown already stopped it";
  // A second StopTimers finds nothing, so Shutdown cleared the timers as well as cancelling them.
  const Somebody::TimersStopped left = a->StopTimers();
  EXPECT_EQ(left.channel + left.generic + left.batch, 0) << "nothing is left set";
}

// Both hooks fail, and Shutdown logs each error and still reaches its closing line; the export
// receives Config.PersistState as its base path.
TEST_F(GlobCfgTest, ShutdownRunsHooksAndGoesOnAfterFailures) {
  {
    StdoutCapture init;
    Init({.PersistState = "snap/relay"});
  }
  std::string exportedTo;
  SetShutdownHooks({
      .exportState =
          [&](const std::string& base) {
            exportedTo = base;
            return utilz::Error::New("disk full");
          },
      .closeBroker =
          [] {
            return std::pair{true, utilz::Error::New("already closed")};
          },
  });
  StdoutCapture out;
  Shutdown();
  EXPECT_EQ(exportedTo, "snap/relay");
  EXPECT_THAT(out.Lines(),
              ElementsAre("[P][SHUTDOWN] Cleaning up bloc resources",
                          "[E][SHUTDOWN] Failed to export state: disk full",
                          "[E][SHUTDOWN] Error closing notification connection: already closed",
                          "[P][SHUTDOWN] Bloc cleanup complete"));
}

// An empty PersistState skips exportState even when it is set; closeBroker reporting a connection
// with no error logs the closed line.
TEST_F(GlobCfgTest, ShutdownWithoutPersistStateExportsNothing) {
  {
    StdoutCapture init;
    Init({});
  }
  bool exported = false;
  SetShutdownHooks({
      .exportState =
          [&](const std::string&) {
            exported = true;
            return utilz::Error();
          },
      .closeBroker =
          [] {
            return std::pair{true, utilz::Error()};
          },
  });
  StdoutCapture out;
  Shutdown();
  EXPECT_FALSE(exported);
  EXPECT_THAT(out.Lines(), ElementsAre("[P][SHUTDOWN] Cleaning up bloc resources",
                                       "[P][SHUTDOWN] Notification service connection closed",
                                       "[P][SHUTDOWN] Bloc cleanup complete"));
}

}  // namespace
}  // namespace bloc
