#include "utilz/logz.h"

#include <gtest/gtest.h>

#include <string>

namespace utilz {
namespace {

class LogzTest : public ::testing::Test {
 protected:
  void TearDown() override { LogLevel = kLogProduction; }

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
  Logp("Config", "100% done {} %s");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[P][Config] 100% done {} %s\n");
}

}  // namespace
}  // namespace utilz
