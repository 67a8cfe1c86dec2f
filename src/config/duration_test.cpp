/*
 * Checks FormatDuration against a table of nanosecond inputs and the exact texts wanted: each unit
 * below a second, carried minutes and hours, a negative value and both int64 limits.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDurationTest, Forms) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(7 * 24), "168h0m0s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace config
