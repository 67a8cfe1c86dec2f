// The time the core reads and the one-shot timers it sets, behind one interface, so
// tests can move time on instead of sleeping.
//
// The process uses SystemClock(): the system and steady clocks and the timer service
// (timer.h). A test installs a FakeClock with SetClockForTest and calls Advance.
#pragma once

#include <chrono>
#include <functional>

#include "utilz/timer.h"

namespace utilz {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time (notification rate limits; it may step back).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time (durations for logs).
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  // Runs `fn` on the worker pool once `delay` has passed; as AfterFunc in timer.h.
  virtual TimerHandle AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// The clock in use: the real one unless a test installed another.
Clock& CurrentClock();

// The real clock.
Clock& SystemClock();

// Installs `clock` (nullptr: the real one again). Tests only; no timer of the old
// clock may still be pending.
void SetClockForTest(Clock* clock);

}  // namespace utilz
