/*
 * Exercises the process-wide timer service and worker pool through their public calls, and uses
 * DrainWorkers to wait for handed-over callbacks before counting. The permanent stop runs in a
 * death-test child, since it leaves its process without timers or workers.
 */
#include "utilz/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace utilz {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, OneShotFiresOnceOnAWorker) {
  std::promise<std::thread::id> fired;
  auto f = fired.get_future();
  TimerHandle t = AfterFunc(5ms, [&] { fired.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // The fire moved the state off pending, and a one-shot does not retry from fired, so Stop
  // reports false.
  EXPECT_FALSE(t->Stop()) << "stopping a fired timer prevents nothing";
}

TEST(TimerTest, StoppedTimerNeverFires) {
  std::atomic<int> count{0};
  TimerHandle t = AfterFunc(50ms, [&] { ++count; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop()) << "a second stop prevents nothing more";
  std::this_thread::sleep_for(150ms);
  DrainWorkers();
  EXPECT_EQ(count.load(), 0);
}

TEST(TimerTest, ManyTimersRaceTheirStopAndNeverBothFireAndReportPrevented) {
  constexpr int kTimers = 200;
  std::atomic<int> fires{0};
  int prevented = 0;
  std::vector<TimerHandle> timers;
  for (int i = 0; i < kTimers; ++i)
    timers.push_back(AfterFunc(std::chrono::microseconds(i * 10), [&] { ++fires; }));
  for (auto& t : timers) prevented += t->Stop() ? 1 : 0;
  std::this_thread::sleep_for(50ms);
  DrainWorkers();
  EXPECT_EQ(fires.load() + prevented, kTimers);
}

TEST(TimerTest, TickerTicksUntilStopped) {
  std::atomic<int> ticks{0};
  TimerHandle t = Every(2ms, [&] { ++ticks; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ticks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Stop succeeds from pending between ticks and from fired during one, so stopping a ticker
  // reports true.
  EXPECT_TRUE(t->Stop());
  DrainWorkers();
  int after = ticks.load();
  EXPECT_GE(after, 3);
  std::this_thread::sleep_for(20ms);
  // A tick running at the stop finishes but cannot swap fired back to pending, so it does not
  // re-arm.
  DrainWorkers();
  EXPECT_EQ(ticks.load(), after);
}

TEST(TimerTest, DrainWaitsForQueuedWork) {
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    Go([&] {
      std::this_thread::sleep_for(100us);
      ++done;
    });
  }
  DrainWorkers();
  EXPECT_EQ(done.load(), 50);
}

// The end of the process's timers and workers, in a child process of its own (the stop
// is for good): running work finishes before the stop returns, and nothing runs after.
TEST(TimerDeathTest, StopJoinsRunningWorkAndRunsNothingAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stopAndCheck = [] {
    std::atomic<int> ticks{0}, late{0};
    std::atomic<bool> started{false}, finished{false};
    TimerHandle ticker = Every(1ms, [&] { ++ticks; });
    Go([&] {
      started = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    StopTimersAndWorkers();
    // Distinct exit codes name the failed check; _Exit skips destructors and exit handlers in the
    // child.
    if (!finished) std::_Exit(2);  // running work was not waited for
    const int ticksAtStop = ticks;
    Go([&] { ++late; });
    TimerHandle after = AfterFunc(1ms, [&] { ++late; });
    // The stopped flag makes it return before posting barriers that no worker would run.
    DrainWorkers();  // returns at once
    std::this_thread::sleep_for(100ms);
    if (ticks != ticksAtStop || late != 0) std::_Exit(3);
    StopTimersAndWorkers();  // a second stop does nothing
    std::_Exit(0);
  };
  EXPECT_EXIT(stopAndCheck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace utilz
