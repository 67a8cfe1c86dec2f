// Slows down a caller that tries admin credentials: failed checks are counted per
// peer address, and an address with too many failures within a minute is refused
// without a check for the rest of that minute.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utilz/mutex.h"

namespace service {

class GuessLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Failures allowed per address and window; the window opens with an address's
  // first failure and lasts kWindow.
  static constexpr int kMaxFailures = 20;
  static constexpr std::chrono::seconds kWindow{60};

  explicit GuessLimiter(Clock clock = std::chrono::steady_clock::now);
  GuessLimiter(const GuessLimiter&) = delete;
  GuessLimiter& operator=(const GuessLimiter&) = delete;

  // True when attempts from `address` are to be refused unchecked now: it has had
  // kMaxFailures failures in its current window. The first refusal of a window
  // logs one error line with the address and the count (never a credential).
  bool Blocked(const std::string& address);
  // Counts a failed check from `address`.
  void RecordFailure(const std::string& address);
  // Forgets every address.
  void Reset();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int failures = 0;
    bool reported = false;
  };
  // Past this many tracked addresses, expired windows are dropped on the next failure.
  static constexpr std::size_t kPruneAbove = 4096;

  const Clock clock_;
  utilz::Mutex mu_;
  std::unordered_map<std::string, Window> windows_ ABSL_GUARDED_BY(mu_);
};

// The address part of a gRPC peer text: "ipv4:10.0.0.1:5000" gives "10.0.0.1",
// "ipv6:[::1]:5000" (or its %5B/%5D-escaped form) gives "::1"; anything else is
// returned unchanged.
std::string PeerAddress(std::string_view peer);

// The address part of "ip:port" or "[ip]:port" (a call's PeerAddress): "10.0.0.1:5000"
// gives "10.0.0.1", "[::1]:5000" gives "::1"; anything else is returned unchanged.
std::string HostOfAddress(std::string_view address);

}  // namespace service
