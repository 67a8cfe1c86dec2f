#include "utilz/systemd.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "utilz/files.h"
#include "utilz/logz.h"
#include "utilz/mutex.h"

namespace utilz {
namespace {

constexpr std::string_view kTag = "systemd";

bool underSystemd() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void notify(const char* state) {
  // The variables stay set: the watchdog thread sends through the same socket later.
  int rc = sd_notify(0, state);
  if (rc < 0) Loge(kTag, fmt::format("Failed to send {}: {}", state, ErrnoText(-rc)));
}

// The ping thread; at most one at a time.
struct Watchdog {
  utilz::Mutex mu;
  utilz::CondVar wake;
  bool stop ABSL_GUARDED_BY(mu) = false;
  std::thread thread;  // started and joined under startStopMu
};
utilz::Mutex startStopMu;
// Never destroyed at exit: a process that exits while it pings must not end in
// std::terminate over a thread still joinable.
Watchdog* watchdog ABSL_GUARDED_BY(startStopMu) = nullptr;

void ping(Watchdog* w, std::chrono::microseconds every) {
  utilz::MutexLock lock(w->mu);
  while (!w->stop) {
    lock.Unlock();
    notify("WATCHDOG=1");
    lock.Lock();
    const auto next = std::chrono::steady_clock::now() + every;
    while (!w->stop && w->wake.wait_until(lock, next) != std::cv_status::timeout) {
    }
  }
}

}  // namespace

void NotifyReady() {
  if (underSystemd()) notify("READY=1");
}

void NotifyStopping() {
  if (underSystemd()) notify("STOPPING=1");
}

void StartWatchdog() {
  if (!underSystemd()) return;
  uint64_t usec = 0;
  int rc = sd_watchdog_enabled(0, &usec);
  if (rc < 0) {
    Loge(kTag, fmt::format("Watchdog settings unreadable: {}", ErrnoText(-rc)));
    return;
  }
  if (rc == 0 || usec == 0) return;
  utilz::MutexLock guard(startStopMu);
  if (watchdog) return;
  const std::chrono::microseconds every(usec / 2);
  watchdog = new Watchdog();
  watchdog->thread = std::thread(ping, watchdog, every);
  Logp(kTag, fmt::format("Watchdog pings every {} ms", every.count() / 1000));
}

void StopWatchdog() {
  utilz::MutexLock guard(startStopMu);
  if (!watchdog) return;
  {
    utilz::MutexLock lock(watchdog->mu);
    watchdog->stop = true;
  }
  watchdog->wake.notify_all();
  watchdog->thread.join();
  delete watchdog;
  watchdog = nullptr;
}

}  // namespace utilz
