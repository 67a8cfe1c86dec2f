// The process's one timer service and its worker pool.
//
// Timers run on a single asio io_context thread; their callbacks, and every other
// piece of background work (Go), run on a small fixed pool of worker threads, never
// on the timer thread and never on a gRPC callback thread.
//
// A one-shot timer fires at most once. Stop() reports whether it prevented the fire:
// once Stop() has returned true the callback never runs; when it returns false the
// callback has already been handed to the pool (or the timer was stopped before).
// Stopping is safe from any thread, also from inside the callback.
//
// At the end of the process StopTimersAndWorkers() stops both for good and joins their
// threads, so that none of them still runs while the process's globals are destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace utilz {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents a pending fire (and every later tick of a ticker). True when this call
  // prevented a fire that had not started yet.
  virtual bool Stop() = 0;
};

using TimerHandle = std::shared_ptr<Timer>;

// Runs `fn` on the worker pool once `delay` has passed.
TimerHandle AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn);

// Runs `fn` on the worker pool every `period` until stopped. A tick that is still
// running when the next one is due delays that next tick; ticks never overlap.
TimerHandle Every(std::chrono::nanoseconds period, std::function<void()> fn);

// Runs `fn` on the worker pool as soon as a worker is free.
void Go(std::function<void()> fn);

// Number of worker threads of the pool (fixed for the life of the process).
std::size_t WorkerCount();

// Blocks until every piece of work handed to the pool before this call has run.
// For tests and shutdown paths; never call it from a worker. Returns at once after
// StopTimersAndWorkers.
void DrainWorkers();

// Stops the timer service and the worker pool for the rest of the process: no timer
// fires and no piece of work starts from here on (work handed over later is dropped
// unrun), work already running finishes, and both threads' kinds are joined before
// this returns. Work that blocks (a broker call) must be made to return by its owner
// first. Idempotent; never call it from a worker or a timer callback.
void StopTimersAndWorkers();

// True once StopTimersAndWorkers has begun.
bool TimersAndWorkersStopped();

}  // namespace utilz
