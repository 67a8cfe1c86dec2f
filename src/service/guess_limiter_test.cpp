#include "service/guess_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "utilz/logz.h"

namespace service {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

// Twenty failures within a minute shut the address out for the rest of that minute,
// with one log line; other addresses are not affected; the next minute starts afresh.
TEST(GuessLimiterTest, TwentyFailuresWithinAMinuteBlockTheRestOfIt) {
  Time now{};
  GuessLimiter limiter([&] { return now; });
  const std::string a = "10.0.0.1", b = "10.0.0.2";
  testsupport::StdoutCapture capture;
  for (int i = 0; i < GuessLimiter::kMaxFailures; i++) {
    EXPECT_FALSE(limiter.Blocked(a)) << i;
    limiter.RecordFailure(a);
    now += seconds(2);
  }
  // 40 s after the first failure: blocked until 60 s have passed.
  EXPECT_TRUE(limiter.Blocked(a));
  EXPECT_FALSE(limiter.Blocked(b));
  now += seconds(19);
  EXPECT_TRUE(limiter.Blocked(a));
  now += seconds(1);
  EXPECT_FALSE(limiter.Blocked(a));
  // A new window: 19 failures are not enough.
  for (int i = 0; i < GuessLimiter::kMaxFailures - 1; i++) limiter.RecordFailure(a);
  EXPECT_FALSE(limiter.Blocked(a));
  limiter.RecordFailure(a);
  EXPECT_TRUE(limiter.Blocked(a));
  EXPECT_THAT(capture.Lines(),
              testing::ElementsAre(
                  "[E][AUTH] Too many failed admin credential checks from 10.0.0.1: 20 within a "
                  "minute; refusing its attempts for the rest of the minute",
                  "[E][AUTH] Too many failed admin credential checks from 10.0.0.1: 20 within a "
                  "minute; refusing its attempts for the rest of the minute"));
}

// Failures spread over more than a minute never add up to a block.
TEST(GuessLimiterTest, SlowFailuresNeverBlock) {
  Time now{};
  GuessLimiter limiter([&] { return now; });
  for (int i = 0; i < 3 * GuessLimiter::kMaxFailures; i++) {
    limiter.RecordFailure("10.0.0.1");
    now += seconds(4);  // 15 per minute
    ASSERT_FALSE(limiter.Blocked("10.0.0.1")) << i;
  }
}

TEST(GuessLimiterTest, PeerAddressDropsThePort) {
  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {
      {"ipv4:127.0.0.1:54321", "127.0.0.1"},
      {"ipv6:[::1]:54321", "::1"},
      {"ipv6:%5B::1%5D:54321", "::1"},
      {"unix:/tmp/relay.sock", "unix:/tmp/relay.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(PeerAddress(c.peer), c.want);
  }
}

TEST(GuessLimiterTest, HostOfAddressDropsThePort) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"127.0.0.1:54321", "127.0.0.1"},
      {"[::1]:54321", "::1"},
      {"[fe80::1%eth0]:7", "fe80::1%eth0"},
      {"::1", "::1"},
      {"unix:/tmp/relay.sock", "unix:/tmp/relay.sock"},
      {"host:", "host:"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(HostOfAddress(c.address), c.want);
  }
}

}  // namespace
}  // namespace service
