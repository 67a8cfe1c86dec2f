/*
 * Keeps the process's figures in one heap object that is never freed and updates them with relaxed
 * atomics. A histogram observation bumps each bucket whose bound covers it. A finished call is
 * filed by bare method name and status code. The test reset zeroes the figures it lists.
 */
#include "utilz/metrics.h"

namespace utilz::metrics {

void Histogram::Observe(std::chrono::nanoseconds d, uint64_t n) {
  const double seconds = std::chrono::duration<double>(d).count();
  // Buckets are cumulative: 3 ms is 0.003 s, so buckets 0.005 to 5 (indexes 3 to 11) each gain n.
  // A duration over 5 s lands in no bucket and only adds to count and sum.
  for (size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) buckets_[i].fetch_add(n, std::memory_order_relaxed);
  }
  count_.fetch_add(n, std::memory_order_relaxed);
  sumNanos_.fetch_add(n * static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()),
                      std::memory_order_relaxed);
}

void Histogram::Reset() {
  for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  sumNanos_.store(0, std::memory_order_relaxed);
}

Figures& Get() {
  // Never destroyed: threads that outlive main's return may still count.
  static Figures* figures = new Figures();
  return *figures;
}

void CountCall(std::string_view method, int code) {
  // "/pkg.Service/SendMessage" becomes "SendMessage"; codes outside 0 to 16 and names not in
  // kMethods count nothing.
  if (size_t slash = method.rfind('/'); slash != std::string_view::npos) {
    method.remove_prefix(slash + 1);
  }
  if (code < 0 || static_cast<size_t>(code) >= kStatusCodes) return;
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) {
      Get().calls[i][static_cast<size_t>(code)].Add();
      return;
    }
  }
}

void ResetForTest() {
  Figures& f = Get();
  for (Counter* c :
       {&f.deliveredLive, &f.deliveredParked, &f.deliveredQueued, &f.queueRefusals,
        &f.acknowledgements, &f.clearedMessages, &f.streamsOpened, &f.streamsSuperseded,
        &f.streamsOverBudget, &f.streamsDrained, &f.pushSent, &f.pushFailed, &f.pushTimedOut,
        &f.pushSkipped, &f.adminTokenRefusals, &f.adminLockouts, &f.commitBatches,
        &f.commitFailures, &f.requeuedLive, &f.redelivered}) {
    c->Reset();
  }
  f.commitSeconds.Reset();
  f.ackSeconds.Reset();
  for (auto& row : f.calls) {
    for (Counter& c : row) c.Reset();
  }
}

}  // namespace utilz::metrics
