#include <absl/synchronization/mutex.h>

#include "cmd/root.h"

#ifdef ORV_JEMALLOC
// The relay's allocator settings, read by jemalloc when the process starts: a
// background thread returns freed pages to the system about a second after they
// were freed, so memory that held a large backlog goes back once it is drained.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
  // gRPC's locks are absl mutexes, and the distribution builds absl with lock-order
  // tracking on: a lock graph kept up to date on every lock. The relay does not need
  // it at run time (its own locks wrap std::mutex; the tests run under sanitizers).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return cmd::Execute(argc, argv);
}
