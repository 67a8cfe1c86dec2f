// One event-loop thread of the server: an asio io_context run by a thread of its own.
//
// What lives on a loop (connections, their streams and timers) is touched only by the
// loop's thread; other threads hand it work with Post. Each loop also lends its
// connections one read and one write buffer, so that a connection between two reads
// and two writes holds neither.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "utilz/mutex.h"

namespace transport {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop's io_context, for the I/O objects that live on the loop.
  asio::io_context& Context() { return context_; }

  // Runs `fn` on the loop's thread after what was posted before it. Once the loop has
  // stopped (Stop has returned), runs it at once on the calling thread instead.
  template <typename F>
  void Post(F&& fn) {
    {
      utilz::MutexLock lock(mu_);
      if (!stopped_) {
        asio::post(context_, std::forward<F>(fn));
        return;
      }
    }
    fn();
  }

  // Starts the loop's thread. Once only.
  void Start();

  // Lets the loop run out of work (everything posted so far runs, I/O objects must have
  // been closed by their owners) and joins its thread; from then on Post runs its work
  // on the caller's thread. Idempotent; never call it from the loop's own thread.
  void Stop();

  // Buffers lent to whatever runs on the loop; loop thread only. A user empties them
  // before it returns to the loop.
  std::string& ReadBuffer() { return readBuffer_; }
  std::string& WriteBuffer() { return writeBuffer_; }

 private:
  asio::io_context context_{1};
  // Never armed. Making it makes the loop's own descriptors (epoll, eventfd, timerfd),
  // which asio would otherwise open with the first socket: perhaps at a moment the
  // process has no descriptor left.
  asio::steady_timer reactor_{context_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  utilz::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::string readBuffer_;
  std::string writeBuffer_;
};

}  // namespace transport
