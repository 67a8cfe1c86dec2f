#include "bloc/notification_book.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "tests/support/fake_clock.h"

namespace bloc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Kind = NotificationBook::Kind;
using Key = NotificationBook::Key;
using Step = NotificationBook::Step;

// Drives a book as the notification code does (a message decides; a timer that fires
// sends and records, then clears its slot) under random arrivals, resets and clock
// steps, and checks what a user of the relay sees:
// - a message is told within one interval of its arrival: a send at once, or a timer
//   pending that fires no later than an interval after it;
// - two sends of one kind are at least an interval apart, unless a reset or a clock
//   stepped back came between them;
// - at most one timer per kind is pending, and a stopped timer never sends.
TEST(NotificationBookModel, EveryMessageIsToldInTimeAndNoKindSendsTooOften) {
  constexpr nanoseconds kInterval = std::chrono::seconds(30);
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    testsupport::FakeClock clock;
    NotificationBook book;
    std::mt19937 rng(seed);
    const Key keys[] = {{Kind::kGeneric, 0}, {Kind::kChannel, 1}, {Kind::kChannel, 2}};

    struct Sends {
      std::optional<std::chrono::system_clock::time_point> last;
      bool exempt = true;  // the next send may come early (nothing before, or a reset)
      int timersSet = 0;
    };
    std::map<uint32_t, Sends> sends;  // by channel ID (0: generic)
    // For each message not yet told: the kind and the latest time it may be told.
    std::vector<std::pair<uint32_t, std::chrono::nanoseconds>> untold;
    auto elapsed = [&] { return clock.SteadyNow().time_since_epoch(); };

    auto send = [&](Key k) {
      Sends& s = sends[k.channelID];
      const auto now = clock.Now();
      if (s.last && !s.exempt) {
        ASSERT_GE(now - *s.last, kInterval) << "two sends of one kind inside an interval";
      }
      s.last = now;
      s.exempt = false;
      book.Record(k, now, 1);
      std::erase_if(untold, [&](const auto& u) { return u.first == k.channelID; });
    };

    for (int step = 0; step < 300; ++step) {
      const int what = static_cast<int>(rng() % 100);
      const Key k = keys[rng() % 3];
      if (what < 55) {  // a message arrives
        const NotificationBook::Decision d = book.Decide(k, clock.Now(), kInterval);
        if (d.step == Step::kSendNow) {
          send(k);
        } else {
          untold.push_back({k.channelID, elapsed() + kInterval});
          if (d.step == Step::kSetTimer) {
            ASSERT_FALSE(book.TimerPending(k));
            ASSERT_GT(d.delay, nanoseconds{0});
            ASSERT_LE(d.delay, kInterval);
            auto mine = std::make_shared<std::weak_ptr<utilz::Timer>>();
            utilz::TimerHandle t = clock.AfterFunc(d.delay, [&, k, mine] {
              send(k);
              book.ClearTimerIf(k, mine->lock());
            });
            *mine = t;
            book.SetTimer(k, t);
            ++sends[k.channelID].timersSet;
          } else {
            ASSERT_TRUE(book.TimerPending(k)) << "waits only on a pending timer";
          }
        }
      } else if (what < 90) {  // time passes
        clock.Advance(milliseconds(rng() % 40'000));
      } else if (what < 95) {  // the client came online or acknowledged everything
        book.Reset();
        untold.clear();
        for (auto& [id, s] : sends) s.exempt = true;
      } else {  // the wall clock is stepped back a little
        clock.StepWall(-milliseconds(rng() % 5'000));
        for (auto& [id, s] : sends) s.exempt = true;
      }
      for (const auto& [id, due] : untold) {
        ASSERT_GE(due, elapsed()) << "a message of kind " << id << " was never told";
      }
    }
    book.StopTimers();
    EXPECT_EQ(clock.Pending(), 0u);
  }
}

TEST(NotificationBook, ResetStopsTimersAndForgetsCounts) {
  testsupport::FakeClock clock;
  NotificationBook book;
  const Key channel{Kind::kChannel, 7};
  int fired = 0;
  book.Record({}, clock.Now(), 3);
  book.Record(channel, clock.Now(), 2);
  book.SetTimer({}, clock.AfterFunc(std::chrono::seconds(1), [&] { ++fired; }));
  book.SetTimer(channel, clock.AfterFunc(std::chrono::seconds(1), [&] { ++fired; }));
  // A newer timer replaces (and stops) the one set before it.
  book.SetTimer(channel, clock.AfterFunc(std::chrono::seconds(2), [&] { ++fired; }));
  EXPECT_EQ(clock.Pending(), 2u);
  EXPECT_EQ(book.LastCount({}), 3);
  EXPECT_EQ(book.LastCount(channel), 2);
  book.Reset();
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(book.LastCount({}), 0);
  EXPECT_EQ(book.LastCount(channel), 0);
  EXPECT_EQ(book.Decide(channel, clock.Now(), std::chrono::hours(1)).step, Step::kSendNow);
}

}  // namespace
}  // namespace bloc
