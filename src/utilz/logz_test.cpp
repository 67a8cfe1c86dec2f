/*
 * Tests the logger by capturing standard output with googletest's capture hooks and comparing the
 * exact bytes. LogLevel and the log format are process-wide, so the fixture's TearDown resets them
 * to Production and text after each test. logAll calls the four log functions in a fixed order, so
 * each expected string lists its lines in [E], [D], [V], [P] order. The journal-stream test builds
 * JOURNAL_STREAM values from a real temporary file's device and inode.
 */
#include "utilz/logz.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace utilz {
namespace {

class LogzTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without this reset, a test that left Verbose set would break the test that expects
    // Production on entry.
    LogLevel = kLogProduction;
    SetLogFormat(LogFormat::kText);
  }

  static std::string logAll() {
    ::testing::internal::CaptureStdout();
    Loge("T", "e");
    Logd("T", "d");
    Logv("T", "v");
    Logp("T", "p");
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(LogzTest, LevelSelectsWhichFunctionsPrint) {
  struct Case {
    LogLevelType level;
    std::string want;
  };
  // Levels 7 and -1 are outside the four constants; only the [P] line prints for them.
  const Case cases[] = {
      {kLogDebug, "[E][T] e\n[D][T] d\n[P][T] p\n"},
      {kLogVerbose, "[E][T] e\n[D][T] d\n[V][T] v\n[P][T] p\n"},
      {kLogProduction, "[E][T] e\n[P][T] p\n"},
      {kLogNone, "[P][T] p\n"},
      {7, "[P][T] p\n"},
      {-1, "[P][T] p\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Assigned directly, because each log call reads LogLevel afresh.
    LogLevel = c.level;
    EXPECT_EQ(logAll(), c.want);
  }
}

TEST_F(LogzTest, LevelNames) {
  EXPECT_EQ(LogLevelName(0), "Debug");
  EXPECT_EQ(LogLevelName(1), "Verbose");
  EXPECT_EQ(LogLevelName(2), "Production");
  EXPECT_EQ(LogLevelName(3), "None");
  EXPECT_EQ(LogLevelName(4), "Unknown");
  EXPECT_EQ(LogLevelName(-1), "Unknown");
}

TEST_F(LogzTest, StartsAtProductionAndWritesMessageVerbatim) {
  EXPECT_EQ(LogLevel.load(), kLogProduction);
  ::testing::internal::CaptureStdout();
  // The message holds fmt and printf markers, which shows it is written verbatim and not
  // formatted.
  Logp("Config", "100% done {} %s");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[P][Config] 100% done {} %s\n");
}

TEST_F(LogzTest, JournalFormatLeadsEachLineWithItsPriority) {
  struct Case {
    LogLevelType level;
    std::string want;
  };
  const Case cases[] = {
      {kLogVerbose, "<3>[E][T] e\n<7>[D][T] d\n<7>[V][T] v\n<5>[P][T] p\n"},
      {kLogProduction, "<3>[E][T] e\n<5>[P][T] p\n"},
      {kLogNone, "<5>[P][T] p\n"},
  };
  SetLogFormat(LogFormat::kJournal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LogLevel = c.level;
    EXPECT_EQ(logAll(), c.want);
  }
  // A dump's lines are debug lines, each marked for journald.
  ::testing::internal::CaptureStdout();
  WriteStdout("a  ID:1\nb  ID:2\n");
  // An empty dump writes nothing, so the capture holds only the first call's two marked lines.
  WriteStdout("");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<7>a  ID:1\n<7>b  ID:2\n");

  SetLogFormat(LogFormat::kText);
  ::testing::internal::CaptureStdout();
  // In text format, a dump passes through unmarked.
  WriteStdout("a  ID:1\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a  ID:1\n");
}

TEST_F(LogzTest, FormatNames) {
  EXPECT_EQ(ParseLogFormat("text").value(), LogFormat::kText);
  EXPECT_EQ(ParseLogFormat("journal").value(), LogFormat::kJournal);
  EXPECT_EQ(ParseLogFormat("JSON").error().message(), "want \"text\" or \"journal\", got \"JSON\"");
  // Matching is case-sensitive.
  EXPECT_FALSE(ParseLogFormat("Journal").ok());
}

// JOURNAL_STREAM names the stream by device and inode; only that very file matches.
TEST(JournalStreamTest, MatchesOnlyTheNamedStream) {
  const std::string path = ::testing::TempDir() + "/journal-stream-test";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // These are decimal strings, the form JOURNAL_STREAM carries.
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    const char* label;
    std::string value;  // empty: unset
    bool want;
  };
  // Adding 1 to the inode or device gives a pair that cannot match this file; the last four rows
  // are malformed and fail the colon search or wholeNumber.
  const Case cases[] = {
      {"same stream", dev + ":" + ino, true},
      {"other inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"other device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"unset", "", false},
      {"no inode", dev + ":", false},
      {"no separator", dev + ino, false},
      {"trailing text", dev + ":" + ino + "x", false},
      {"signed", "+" + dev + ":" + ino, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows with an empty value unset the variable instead of setting it.
    if (c.value.empty()) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", c.value.c_str(), 1);
    }
    EXPECT_EQ(IsJournalStream(fd), c.want);
  }
  // The journal's stream handed on to a pipe is no longer the journal.
  setenv("JOURNAL_STREAM", (dev + ":" + ino).c_str(), 1);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The value is unchanged, but the pipe has its own device and inode, so it fails; -1 fails at
  // fstat.
  EXPECT_FALSE(IsJournalStream(p[1]));
  EXPECT_FALSE(IsJournalStream(-1));
  unsetenv("JOURNAL_STREAM");
  ::close(p[0]);
  ::close(p[1]);
  ::close(fd);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace utilz
