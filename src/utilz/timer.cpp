#include "utilz/timer.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace utilz {

namespace {

constexpr std::size_t kWorkers = 4;

// Process-lifetime services. Deliberately never destroyed: after StopTimersAndWorkers
// (or at an exit without it) handlers that never ran still hold timers and work, and
// timers held by globals are destroyed at exit against this io_context.
struct Services {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread ioThread;
  asio::thread_pool pool{kWorkers};
  std::once_flag stopOnce;
  std::atomic<bool> stopped{false};

  Services() {
    ioThread = std::thread([this] { io.run(); });
  }
};

Services& services() {
  static Services* s = new Services();
  return *s;
}

enum State : int { kPending, kFired, kStopped };

class AsioTimer : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  AsioTimer(std::chrono::nanoseconds period, bool repeat, std::function<void()> fn)
      : period_(period), repeat_(repeat), fn_(std::move(fn)), timer_(services().io) {}

  void Arm() {
    // The steady_timer is touched only on the io thread.
    asio::post(services().io, [self = shared_from_this()] { self->armOnIo(); });
  }

  bool Stop() override {
    int expected = kPending;
    bool prevented = state_.compare_exchange_strong(expected, kStopped);
    if (!prevented && repeat_) {
      // A ticker stays pending between ticks; stopping it always prevents the rest.
      expected = kFired;
      prevented = state_.compare_exchange_strong(expected, kStopped);
    }
    asio::post(services().io, [self = shared_from_this()] { self->timer_.cancel(); });
    return prevented;
  }

 private:
  void armOnIo() {
    if (state_.load() == kStopped) return;
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->expired();
    });
  }

  void expired() {
    int expected = kPending;
    if (!state_.compare_exchange_strong(expected, kFired)) return;
    if (!repeat_) {
      asio::post(services().pool, [self = shared_from_this()] { self->fn_(); });
      return;
    }
    asio::post(services().pool, [self = shared_from_this()] {
      self->fn_();
      int fired = kFired;
      if (self->state_.compare_exchange_strong(fired, kPending)) self->Arm();
    });
  }

  const std::chrono::nanoseconds period_;
  const bool repeat_;
  const std::function<void()> fn_;
  asio::steady_timer timer_;  // io thread only
  std::atomic<int> state_{kPending};
};

}  // namespace

TimerHandle AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<AsioTimer>(delay, false, std::move(fn));
  t->Arm();
  return t;
}

TimerHandle Every(std::chrono::nanoseconds period, std::function<void()> fn) {
  auto t = std::make_shared<AsioTimer>(period, true, std::move(fn));
  t->Arm();
  return t;
}

void Go(std::function<void()> fn) { asio::post(services().pool, std::move(fn)); }

std::size_t WorkerCount() { return kWorkers; }

void DrainWorkers() {
  if (services().stopped.load()) return;  // the barriers below would never run
  // Work queued before now has started once every worker has picked up one of these
  // barriers; it has finished once they all ran.
  std::atomic<std::size_t> arrived{0};
  std::promise<void> allArrived;
  std::promise<void> releasePromise;
  std::shared_future<void> release = releasePromise.get_future().share();
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(services().pool, [&, p] {
      if (++arrived == kWorkers) allArrived.set_value();
      release.wait();
      p->set_value();
    });
  }
  allArrived.get_future().wait();
  releasePromise.set_value();
  for (auto& f : done) f.wait();
}

void StopTimersAndWorkers() {
  Services& s = services();
  std::call_once(s.stopOnce, [&s] {
    s.stopped.store(true);
    // Timers first: a fire could otherwise hand new work to the pool while it stops.
    // Handlers still queued on the io_context (arming, cancelling, fires) never run.
    s.guard.reset();
    s.io.stop();
    s.ioThread.join();
    // Work not yet started is dropped; join waits for the work that is running.
    s.pool.stop();
    s.pool.join();
  });
}

bool TimersAndWorkersStopped() { return services().stopped.load(); }

}  // namespace utilz
