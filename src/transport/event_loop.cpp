#include "transport/event_loop.h"

namespace transport {

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Start() {
  thread_ = std::thread([this] { context_.run(); });
}

void EventLoop::Stop() {
  work_.reset();
  if (thread_.joinable()) thread_.join();
  {
    utilz::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Work posted between the end of run() and stopped_ has no thread left to run it.
  context_.restart();
  context_.poll();
}

}  // namespace transport
