// A clock that moves only when a test says so. Timers set on it fire, on the thread
// that calls Advance, once the time they wait for has been reached.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utilz/clock.h"

namespace testsupport {

class FakeClock final : public utilz::Clock {
 public:
  // Starts at a fixed wall time well away from the epoch and installs itself; the
  // destructor puts the real clock back.
  FakeClock() : wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {
    utilz::SetClockForTest(this);
  }
  ~FakeClock() override { utilz::SetClockForTest(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  utilz::TimerHandle AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto t = std::make_shared<FakeTimer>();
    std::lock_guard lock(mu_);
    t->due = elapsed_ + std::max(delay, std::chrono::nanoseconds{0});
    t->fn = std::move(fn);
    timers_.push_back(t);
    return t;
  }

  // Moves both clocks on by `d`, firing every timer that comes due on the way, in the
  // order they come due (a timer set by one that fires fires too when it is due).
  void Advance(std::chrono::nanoseconds d) {
    std::chrono::nanoseconds target;
    {
      std::lock_guard lock(mu_);
      target = elapsed_ + d;
    }
    for (;;) {
      std::shared_ptr<FakeTimer> next;
      {
        std::lock_guard lock(mu_);
        std::erase_if(timers_, [](const auto& t) { return t->stopped.load(); });
        for (const auto& t : timers_) {
          if (t->due <= target && (!next || t->due < next->due)) next = t;
        }
        if (!next) {
          wall_ += target - elapsed_;
          elapsed_ = target;
          return;
        }
        wall_ += next->due - elapsed_;
        elapsed_ = next->due;
        std::erase(timers_, next);
      }
      if (next->claim()) next->fn();
    }
  }

  // Moves the wall clock alone (a clock stepped back or forward by its owner).
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
  }

  // Timers set and neither fired nor stopped.
  size_t Pending() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(),
                                             [](const auto& t) { return !t->stopped.load(); }));
  }

 private:
  struct FakeTimer final : utilz::Timer {
    bool Stop() override { return claim(); }
    // True for the first of Stop and fire.
    bool claim() { return !stopped.exchange(true); }
    std::atomic<bool> stopped{false};
    std::chrono::nanoseconds due{};
    std::function<void()> fn;
  };

  std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::shared_ptr<FakeTimer>> timers_;
};

}  // namespace testsupport
