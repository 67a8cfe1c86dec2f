// The relay's figures for monitoring: counters and a latency histogram that the code
// bumps where things happen, read by the metrics endpoint.
//
// Every figure is of the relay as a whole: nothing here is kept per client, channel,
// token or payload, so nothing of that kind can reach a scrape. Bumping a figure is a
// relaxed atomic add: no lock and no allocation, cheap enough for the delivery path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace utilz::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }
  void Reset() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Durations in fixed buckets (seconds, Prometheus style: each bucket counts the
// observations at or below its bound).
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                     0.05,   0.1,   0.25,  0.5,   1,    5};
  // `n` observations of `d`.
  void Observe(std::chrono::nanoseconds d, uint64_t n = 1);
  // Count of observations at or below kBounds[i].
  uint64_t Bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double SumSeconds() const {
    return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  }
  void Reset();

 private:
  std::array<std::atomic<uint64_t>, kBounds.size()> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNanos_{0};
};

// The methods whose calls are counted by status code, in the order of the service.
inline constexpr std::array<std::string_view, 15> kMethods = {
    "RegisterClient", "SendMessage",          "SendMessageOne", "GetMessages",
    "AckMessages",    "KnockKnock",           "ShareFCMToken",  "ShareChannel",
    "GetChannel",     "RemoveChannel",        "RegisterMoreChannels", "UpdateChannel",
    "SendAttachment", "GetAttachment",        "CancelAttachment"};
inline constexpr size_t kStatusCodes = 17;  // gRPC's codes, OK (0) to UNAUTHENTICATED (16)

struct Figures {
  // Copies handed to a recipient, by path: written to its open stream at once (live),
  // numbered behind a running backlog (parked), numbered for an offline client
  // (queued); refused at the recipient's queue bound.
  Counter deliveredLive, deliveredParked, deliveredQueued, queueRefusals;
  // Live copies queued again, numbered, because their stream ended or was superseded
  // before the transport took them.
  Counter requeuedLive;
  // Numbered copies a stream's transport took again, on a later stream than the one
  // that took them first (they were not acknowledged in between).
  Counter redelivered;
  Counter acknowledgements, clearedMessages;
  Counter streamsOpened, streamsSuperseded, streamsOverBudget, streamsDrained;
  // Push notifications asked of the broker, by outcome.
  Counter pushSent, pushFailed, pushTimedOut, pushSkipped;
  Counter adminTokenRefusals, adminLockouts;
  // The store's commits.
  Counter commitBatches, commitFailures;
  // A cluster: copies the shared store numbered, copies sent live to the relay holding
  // their client (and those that relay did not get), streams claimed, and streams ended
  // because the shared state could not be reached or kept.
  Counter clusterNumbered, clusterForwarded, clusterForwardMissed, clusterClaims,
      clusterStreamsEnded;
  Histogram commitSeconds;
  // From a numbered copy's first write to the acknowledgement that covers it.
  Histogram ackSeconds;
  // Calls by method (kMethods order) and final status code.
  std::array<std::array<Counter, kStatusCodes>, kMethods.size()> calls;
};

// The process's figures.
Figures& Get();

// Counts one finished call of `method` (a name of kMethods, with or without the
// service prefix) with status `code`; other names are ignored.
void CountCall(std::string_view method, int code);

// Sets every figure back to zero. Tests only.
void ResetForTest();

}  // namespace utilz::metrics
