/*
 * Serves the real clock unless a test has installed another through an atomic pointer; SystemClock
 * ignores any installed clock.
 */
#include "utilz/clock.h"

#include <atomic>

namespace utilz {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  TimerHandle AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return utilz::AfterFunc(delay, std::move(fn));
  }
};

RealClock realClock;
// The release store and acquire load make a clock built before SetClockForTest fully visible to
// threads that read it.
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& SystemClock() { return realClock; }

Clock& CurrentClock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : realClock;
}

void SetClockForTest(Clock* clock) { installed.store(clock, std::memory_order_release); }

}  // namespace utilz
