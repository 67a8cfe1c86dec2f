// Measurement helpers of relay_load: a latency histogram, per-thread counters, and a
// server process's CPU time and memory from /proc.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace load {

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Log-linear histogram of nanosecond values: 128 buckets per power of two (under 1%
// error). Written by one thread (relaxed load + store, no locked instruction), read by
// any.
class Histogram {
 public:
  static constexpr int kSub = 128;
  static constexpr int kBuckets = kSub + 40 * kSub;

  void Record(int64_t ns) {
    uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    size_t i = index(v);
    counts_[i].store(counts_[i].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void AddTo(std::vector<uint64_t>* sum) const {
    sum->resize(kBuckets);
    for (int i = 0; i < kBuckets; ++i) (*sum)[i] += counts_[i].load(std::memory_order_relaxed);
  }
  // Midpoint of bucket i in nanoseconds.
  static double Value(size_t i) {
    if (i < kSub) return static_cast<double>(i);
    size_t e = (i - kSub) / kSub;
    double lo = static_cast<double>(((i - kSub) % kSub + kSub) << e);
    return lo + static_cast<double>(uint64_t{1} << e) / 2;
  }

 private:
  static size_t index(uint64_t v) {
    if (v < kSub) return v;
    int e = std::bit_width(v) - 8;  // v >> e is in [128, 256)
    size_t i = kSub + static_cast<size_t>(e) * kSub + ((v >> e) - kSub);
    return i < kBuckets ? i : kBuckets - 1;
  }
  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
};

// The q-quantile (0..1) of summed histogram counts, in microseconds; 0 when empty.
inline double quantileUs(const std::vector<uint64_t>& counts, double q) {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  if (total == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen >= rank) return Histogram::Value(i) / 1000.0;
  }
  return 0;
}

// What one callback thread counts; each thread has its own, found through ThreadStats().
struct PerThread {
  std::atomic<uint64_t> unique{0};  // first receipts of a message by a member
  Histogram latency;                // of receipts of messages sent in the measured window
  Histogram sendLatency;            // of answers to sends issued in the measured window

  void AddUnique() {
    unique.store(unique.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

class StatsRegistry {
 public:
  PerThread* Add() {
    std::lock_guard lock(mu_);
    all_.push_back(std::make_unique<PerThread>());
    return all_.back().get();
  }
  uint64_t Unique() {
    std::lock_guard lock(mu_);
    uint64_t n = 0;
    for (auto& t : all_) n += t->unique.load(std::memory_order_relaxed);
    return n;
  }
  std::vector<uint64_t> Latency() { return sum(&PerThread::latency); }
  std::vector<uint64_t> SendLatency() { return sum(&PerThread::sendLatency); }

 private:
  std::vector<uint64_t> sum(Histogram PerThread::*which) {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out(Histogram::kBuckets);
    for (auto& t : all_) ((*t).*which).AddTo(&out);
    return out;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<PerThread>> all_;
};

inline StatsRegistry& Registry() {
  static StatsRegistry r;
  return r;
}

inline PerThread& ThreadStats() {
  thread_local PerThread* mine = Registry().Add();
  return *mine;
}

// CPU seconds (user + system) of this process so far.
inline double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A server process as /proc shows it; every figure is 0 without a process ID.
struct ProcSample {
  double cpuSeconds = 0;  // utime + stime
  uint64_t hwmKiB = 0;    // VmHWM
  uint64_t rssKiB = 0;    // VmRSS
  int threads = 0;
};

inline ProcSample sampleProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  if (paren != std::string::npos) {
    // After the name: state is field 3, utime and stime fields 14 and 15.
    std::istringstream in(all.substr(paren + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int f = 3; f <= 15 && (in >> field); ++f) {
      if (f == 14) utime = std::stoull(field);
      if (f == 15) stime = std::stoull(field);
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) s.hwmKiB = std::stoull(line.substr(6));
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stoull(line.substr(6));
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

}  // namespace load
